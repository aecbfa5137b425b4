/*
 * Keeps the report page's script as one string constant that is embedded into the page. The page
 * must load Chart.js before it, and must hold the #report-data JSON and every canvas before it
 * runs, because it reads that data and queries the canvases only once. Each canvas's data-chart
 * value is split at the colon: the kind picks a builder from `kinds`, and the number picks a panel
 * of data.daily or data.weekly. The hours and busy kinds draw a single chart and ignore the
 * number. The barText plugin writes the hours and busy charts' bar texts after their bars are
 * drawn.
 */
#pragma once

// The report page's script: draws every canvas[data-chart="KIND:INDEX"] with Chart.js from the figures in
// #report-data, without animation so that a printed or captured page shows every chart whole. Tooltips show
// each point's figure as the tables and CSV files write it. Each drawn canvas gets data-drawn="1".
namespace stats {

// The raw string's JS delimiter lets the script's quotes and backslashes stand unescaped, so the
// text must never contain the closing `)JS"`. The device pixel ratio is at least 2, so a chart on
// a screen that reports 1 is still sharp when printed. An inside bar text is skipped when its
// segment is narrower than the text plus 6 pixels: a 40-pixel segment holding a 38-pixel text
// stays blank. A panel's y axis reaches at least max(1, seats): with 10 seats and a peak of 7 it
// runs to 10, so the dashed seats line stays in view. The weekly panels overlay the peak and p95
// bars at one position because `grouped` is false. The hours chart divides seconds by 3600, so
// 5400 plots as 1.5. In the busy chart the grey #c7c7c7 segments get black text and all other
// colours get white. Its tooltip leaves out segments whose text is empty.
inline constexpr const char* kReportScript = R"JS(
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('report-data').textContent);
  var blue = '#1f77b4', light = '#a6c8e6', red = '#c0392b';
  Chart.defaults.font.family = '"DejaVu Sans", Helvetica, Arial, sans-serif';
  Chart.defaults.font.size = 12;
  Chart.defaults.color = '#333';
  Chart.defaults.animation = false;
  Chart.defaults.maintainAspectRatio = false;
  Chart.defaults.devicePixelRatio = Math.max(2, window.devicePixelRatio || 1);
  Chart.defaults.plugins.legend.display = false;

  // A bar's text at its end, or inside a stacked segment when it fits there.
  var barText = {
    id: 'barText',
    afterDatasetsDraw: function (chart) {
      var ctx = chart.ctx;
      ctx.save();
      ctx.font = '12px ' + Chart.defaults.font.family;
      ctx.textBaseline = 'middle';
      chart.data.datasets.forEach(function (set, d) {
        if (!set.texts) return;
        chart.getDatasetMeta(d).data.forEach(function (bar, i) {
          var text = set.texts[i];
          if (!text) return;
          if (set.inside) {
            if (Math.abs(bar.x - bar.base) < ctx.measureText(text).width + 6) return;
            ctx.fillStyle = set.textColour;
            ctx.textAlign = 'center';
            ctx.fillText(text, (bar.x + bar.base) / 2, bar.y);
          } else {
            ctx.fillStyle = '#222';
            ctx.textAlign = 'left';
            ctx.fillText(text, bar.x + 6, bar.y);
          }
        });
      });
      ctx.restore();
    }
  };

  function seatsLine(seats, count) {
    return { type: 'line', label: 'seats', data: new Array(count).fill(seats), borderColor: red,
             borderDash: [6, 4], borderWidth: 1.5, pointRadius: 0, pointHitRadius: 0, fill: false, order: 0 };
  }

  // A module's small chart: its own scale, reaching at least to its seats.
  function panel(group, p, sets) {
    if (p.seats !== null) sets.push(seatsLine(p.seats, group.labels.length));
    return {
      data: { labels: group.labels, datasets: sets },
      options: {
        interaction: { mode: 'index', intersect: false },
        plugins: {
          title: { display: true, text: p.title, align: 'start', font: { size: 13, weight: 'bold' } },
          tooltip: { callbacks: { label: function (c) { return c.dataset.label + ': ' + c.raw; } } }
        },
        scales: {
          x: { grid: { display: false }, ticks: { autoSkip: true, maxTicksLimit: 4, maxRotation: 0, font: { size: 11 } } },
          y: { beginAtZero: true, suggestedMax: Math.max(1, p.seats || 0), ticks: { precision: 0, font: { size: 11 } } }
        }
      }
    };
  }

  var kinds = {
    daily: function (i) {
      var p = data.daily.panels[i];
      var config = panel(data.daily, p, [{ type: 'line', label: 'peak uses', data: p.values, borderColor: blue,
                                           backgroundColor: blue, borderWidth: 2, pointRadius: 2, order: 1 }]);
      config.type = 'line';
      return config;
    },
    weekly: function (i) {
      var p = data.weekly.panels[i];
      var config = panel(data.weekly, p, [
        { type: 'bar', label: 'peak', data: p.values, backgroundColor: light, grouped: false, order: 2,
          barPercentage: 0.7, categoryPercentage: 1 },
        { type: 'bar', label: 'p95', data: p.inner, backgroundColor: blue, grouped: false, order: 1,
          barPercentage: 0.7, categoryPercentage: 1 }]);
      config.type = 'bar';
      return config;
    },
    hours: function () {
      var h = data.hours;
      return {
        type: 'bar',
        data: { labels: h.names, datasets: [{ label: 'hours', texts: h.texts, backgroundColor: blue,
                                              data: h.seconds.map(function (s) { return s / 3600; }) }] },
        options: {
          indexAxis: 'y',
          layout: { padding: { right: 90 } },
          plugins: { tooltip: { callbacks: { label: function (c) { return c.dataset.texts[c.dataIndex]; } } } },
          scales: { x: { beginAtZero: true, title: { display: true, text: 'hours' } }, y: { grid: { display: false } } }
        },
        plugins: [barText]
      };
    },
    busy: function () {
      var b = data.busy;
      return {
        type: 'bar',
        data: { labels: b.rows, datasets: b.sets.map(function (s) {
          return { label: s.name, data: s.shares, texts: s.texts, backgroundColor: s.colour, inside: true,
                   textColour: s.colour === '#c7c7c7' ? '#000' : '#fff', borderColor: '#fff',
                   borderWidth: { right: 1 }, borderSkipped: false };
        }) },
        options: {
          indexAxis: 'y',
          plugins: {
            legend: { display: true, position: 'top', align: 'start' },
            tooltip: { callbacks: { label: function (c) { return c.dataset.label + ': ' + c.dataset.texts[c.dataIndex]; } },
                       filter: function (item) { return item.dataset.texts[item.dataIndex] !== ''; } }
          },
          scales: { x: { stacked: true, min: 0, max: 100, ticks: { callback: function (v) { return v + ' %'; } } },
                    y: { stacked: true, grid: { display: false } } }
        },
        plugins: [barText]
      };
    }
  };

  document.querySelectorAll('canvas[data-chart]').forEach(function (canvas) {
    var key = canvas.getAttribute('data-chart').split(':');
    new Chart(canvas, kinds[key[0]](Number(key[1])));
    canvas.setAttribute('data-drawn', '1');
  });
  // Drawn again at the paper's width, so that a printed chart is neither cut nor blurred.
  window.addEventListener('beforeprint', function () {
    Object.values(Chart.instances).forEach(function (chart) { chart.resize(); });
  });
})();
)JS";

}  // namespace stats
