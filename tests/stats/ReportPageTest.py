#!/usr/bin/env python3
"""The report page in headless Chromium: every chart drawn without a script error, and the figures in the
charts' tooltips those of the CSV files written beside it.
   ReportPageTest.py TALLYKEEP_STATS STATS_BENCH"""
import csv
import json
import os
import re
import subprocess
import sys
import tempfile

# Runs first: collects script errors and console errors into the page, where --dump-dom shows them.
CATCH = """<script>window.__errors = [];
window.addEventListener('error', function (e) { window.__errors.push(String(e.message)); });
var __consoleError = console.error;
console.error = function () { window.__errors.push(Array.from(arguments).join(' ')); __consoleError.apply(console, arguments); };
</script>"""

# Runs last: opens the tooltip of every point of every chart and writes down what it shows.
PROBE = """<script>(function () {
  var out = { errors: window.__errors, canvases: 0, drawn: 0, tooltips: {} };
  document.querySelectorAll('canvas[data-chart]').forEach(function (canvas) {
    out.canvases++;
    var chart = Chart.getChart(canvas);
    if (!chart || canvas.getAttribute('data-drawn') !== '1') return;
    var meta = chart.getDatasetMeta(0);
    if (meta.data.length > 0 && canvas.width > 0) out.drawn++;
    var shown = [];
    chart.data.labels.forEach(function (label, i) {
      var active = [];
      chart.data.datasets.forEach(function (set, d) { if (chart.getDatasetMeta(d).data[i]) active.push({ datasetIndex: d, index: i }); });
      chart.tooltip.setActiveElements(active, { x: 0, y: 0 });
      chart.update();
      var lines = [];
      chart.tooltip.body.forEach(function (b) { lines = lines.concat(b.lines); });
      shown.push({ label: label, lines: lines });
    });
    out.tooltips[canvas.getAttribute('data-chart') + ' ' + canvas.getAttribute('aria-label')] = shown;
  });
  var pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
})();</script>"""


def fail(message):
    print('FAIL: ' + message, file=sys.stderr)
    sys.exit(1)


def main():
    stats, bench = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        db = os.path.join(work, 'license.db')
        subprocess.run([bench, '--generate', '20000', db, '20'], check=True, capture_output=True)
        groups = os.path.join(work, 'groups.json')
        with open(groups, 'w') as f:
            json.dump({'groups': {'even': ['pc*0', 'pc*2', 'pc*4'], 'odd': ['pc*1', 'pc*3']}}, f)
        page = os.path.join(work, 'report.html')
        folder = os.path.join(work, 'csv')
        subprocess.run([stats, '--db', db, '--groups', groups, '--weeks', '3', '--html', page, '--csv', folder],
                       check=True, capture_output=True)
        with open(page, encoding='utf-8') as f:
            html = f.read()
        html = html.replace('<head>', '<head>' + CATCH, 1).replace('</body>', PROBE + '</body>', 1)
        probed = os.path.join(work, 'probed.html')
        with open(probed, 'w', encoding='utf-8') as f:
            f.write(html)
        dom = subprocess.run(['chromium', '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
                              '--user-data-dir=' + os.path.join(work, 'profile'), '--virtual-time-budget=5000',
                              '--dump-dom', 'file://' + probed], capture_output=True, text=True, timeout=120).stdout
        match = re.search(r'<pre id="probe">(.*?)</pre>', dom, re.S)
        if not match:
            fail('the page script never finished (no probe in the DOM)')
        probe = json.loads(match.group(1).replace('&lt;', '<').replace('&gt;', '>').replace('&amp;', '&'))
        if probe['errors']:
            fail('script errors: %s' % probe['errors'])
        if probe['canvases'] == 0 or probe['drawn'] != probe['canvases']:
            fail('%d of %d charts drawn' % (probe['drawn'], probe['canvases']))

        def rows(name):
            with open(os.path.join(folder, name), newline='') as f:
                return list(csv.DictReader(f))
        tips = probe['tooltips']
        # Hours: each bar's tooltip is the module's hours in modules.csv.
        hours = next(v for k, v in tips.items() if k.startswith('hours:'))
        expected = {r['module']: r['hours'] + ' h' for r in rows('modules.csv')}
        for point in hours:
            if point['lines'] != [expected[point['label']]]:
                fail('hours of %s: tooltip %s, modules.csv %s' % (point['label'], point['lines'], expected[point['label']]))
        # Daily peaks: each day's tooltip is the module's peak_uses in daily.csv (0 for a day without a row).
        peaks = {(r['date'], r['module']): r['peak_uses'] for r in rows('daily.csv')}
        checked = 0
        for key, points in tips.items():
            if not key.startswith('daily:'):
                continue
            module = key.split(' ', 1)[1]
            for point in points:
                want = 'peak uses: ' + peaks.get((point['label'], module), '0')
                if want not in point['lines']:
                    fail('daily peak of %s on %s: tooltip %s, daily.csv %s' % (module, point['label'], point['lines'], want))
                checked += 1
        # Busy shares: each group's tooltip is its busy_share_fraction in groups.csv as a percentage.
        busy = next(v for k, v in tips.items() if k.startswith('busy:'))
        shares = {(r['module'], r['group']): float(r['busy_share_fraction']) for r in rows('groups.csv')}
        for point in busy:
            module = '(all)' if point['label'] == 'all modules' else point['label']
            for line in point['lines']:
                group, share = line.rsplit(': ', 1)
                if abs(float(share.rstrip(' %')) - 100 * shares[(module, group)]) > 0.051:
                    fail('busy share of %s in %s: tooltip %s, groups.csv %s' % (group, module, share, shares[(module, group)]))
        if checked == 0 or not busy or not all(p["lines"] for p in busy + hours):
            fail('no tooltip checked')
        print('report page: %d charts drawn, no script error; %d daily, %d hours and %d busy-share tooltips as in '
              'the CSV files' % (probe['drawn'], checked, len(hours), len(busy)))


main()
