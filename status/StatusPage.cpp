/*
 * Builds the HTML status page served at "/". The page is a fixed template with three placeholders:
 * the nonce carried by its inline style and script, the admin flag, and the reports link. In the
 * browser, the script reads /api/v1/status, /api/v1/modules and /api/v1/uses every five seconds
 * and shows times in the server's zone using utc_offset_seconds. It sorts, filters and pages the
 * open uses itself, 200 rows at a time. statusPage() fills in the placeholders for one response.
 */
#include "status/StatusPage.h"

namespace {

// Appears twice in the template, on the style element and on the script element, so every
// occurrence must be replaced.
constexpr const char* kNoncePlace = "@NONCE@";
// Stands where the script assigns ADMIN, so the replacement must be a JavaScript literal;
// statusPage writes true or false.
constexpr const char* kAdminPlace = "@ADMIN@";
// Includes its newline, so that without reports the whole line disappears instead of leaving an
// empty line behind.
constexpr const char* kReportsPlace = "@REPORTS@\n";
constexpr const char* kReportsLink = "<p><a href=\"/reports/\">Monthly reports</a></p>\n";

// Text from the server goes into the page only through textContent, so client and module names are
// never read as HTML. refresh() asks for the three endpoints in turn and updates the page only if
// all of them succeed; otherwise the last figures stay and the error line says why. Durations are
// the server's "now" minus each start, not the browser clock. A module bar with seats scales to
// the larger of seats and uses: with 10 seats and 12 uses it fills 10/12 and stripes 2/12 beyond.
// Without seats, bars scale to the largest figure of all modules.
constexpr const char* kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tallykeep status</title>
<style nonce="@NONCE@">
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d2327; background: #f6f7f7; }
h1 { font-size: 1.4em; margin: 0 0 .6em; }
h2 { font-size: 1.1em; margin: 1.4em 0 .5em; }
.state { display: inline-block; padding: .15em .6em; border-radius: .8em; color: #fff; font-weight: 600; }
.up { background: #1a7f37; } .down { background: #cf222e; } .standby { background: #6e7781; }
.totals { display: flex; gap: 1em; flex-wrap: wrap; margin: .8em 0; }
.total { background: #fff; border: 1px solid #dcdcde; border-radius: 6px; padding: .5em 1em; min-width: 8em; }
.total b { display: block; font-size: 1.5em; }
.modules { display: grid; grid-template-columns: minmax(8em, max-content) 1fr max-content; gap: .35em 1em;
  align-items: center; max-width: 60em; }
.bar { background: #dcdcde; height: 1em; border-radius: 3px; overflow: hidden; display: flex; }
.fill { background: #2271b1; height: 100%; }
.fill.over { background: #cf222e; }
.beyond { height: 100%; border-left: 2px solid #fff; background: repeating-linear-gradient(45deg, #cf222e 0 4px, #82071e 4px 8px); }
.name { overflow-wrap: anywhere; }
table { border-collapse: collapse; background: #fff; width: 100%; max-width: 80em; }
th, td { border-bottom: 1px solid #dcdcde; padding: .3em .6em; text-align: left; overflow-wrap: anywhere; }
th { cursor: pointer; user-select: none; background: #f0f0f1; }
th.sorted::after { content: " \25B4"; } th.sorted.desc::after { content: " \25BE"; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.tools { margin: .5em 0; display: flex; gap: .6em; align-items: center; flex-wrap: wrap; }
#error { color: #cf222e; font-weight: 600; }
.muted { color: #646970; }
button.end { color: #cf222e; }
</style>
</head>
<body>
<h1>Tallykeep <span id="state" class="state down">…</span></h1>
<div id="error"></div>
<div class="totals">
  <div class="total">Open uses<b id="usesOpen">–</b></div>
  <div class="total">Clients<b id="clientsOpen">–</b></div>
  <div class="total">Pending writes<b id="pending">–</b></div>
  <div class="total">Write failures<b id="failures">–</b></div>
</div>
<div class="muted" id="about"></div>
@REPORTS@
<h2>Modules</h2>
<div id="modules" class="modules"></div>
<h2>Open uses</h2>
<div class="tools">
  <input id="filter" type="search" placeholder="Filter client or module" size="30">
  <button id="prev" type="button">&lt;</button><span id="range" class="muted"></span>
  <button id="next" type="button">&gt;</button>
</div>
<table>
  <thead><tr id="head"></tr></thead>
  <tbody id="rows"></tbody>
</table>
<script nonce="@NONCE@">
"use strict";
const PAGE_ROWS = 200, REFRESH_MS = 5000, ADMIN = @ADMIN@;
const columns = [
  {key: "client", title: "Client"}, {key: "module", title: "Module"}, {key: "pid", title: "PID", num: true},
  {key: "start", title: "Started", zoned: true}, {key: "confirmed", title: "Last confirmed", zoned: true},
  {key: "duration", title: "Duration", num: true}];
if (ADMIN) columns.push({key: "end", title: "", action: true});
let uses = [], now = 0, sortKey = "start", descending = false, first = 0;
// The server's zone: the times are shown as its local time, whatever the browser's zone.
let offset = 0, zone = "";
const $ = (id) => document.getElementById(id);
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function seconds(iso) { const t = Date.parse(iso); return isNaN(t) ? 0 : t / 1000; }
function shown(iso) {
  const t = Date.parse(iso);
  return isNaN(t) ? String(iso) : new Date(t + offset * 1000).toISOString().slice(0, 19).replace("T", " ");
}
function zoneOf(status) {
  if (status.zone) return status.zone;
  const s = status.utc_offset_seconds, m = Math.abs(s) / 60;
  return "UTC" + (s < 0 ? "-" : "+") + String(Math.floor(m / 60)).padStart(2, "0") + ":" + String(m % 60).padStart(2, "0");
}
function span(s) {
  s = Math.max(0, Math.floor(s));
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
  return h + ":" + String(m).padStart(2, "0") + ":" + String(r).padStart(2, "0");
}
function value(use, key) { return key === "duration" ? now - use.startSeconds : use[key]; }
function buildHead() {
  const head = $("head");
  head.replaceChildren();
  for (const c of columns) {
    const th = el("th", c.zoned && zone ? c.title + " (" + zone + ")" : c.title);
    if (c.action) { head.appendChild(th); continue; }
    if (c.key === sortKey) th.className = descending ? "sorted desc" : "sorted";
    th.addEventListener("click", () => {
      if (sortKey === c.key) descending = !descending; else { sortKey = c.key; descending = false; }
      first = 0; buildHead(); renderUses();
    });
    head.appendChild(th);
  }
}
function renderUses() {
  const needle = $("filter").value.toLowerCase();
  let list = needle ? uses.filter((u) => u.client.toLowerCase().includes(needle) ||
                                         u.module.toLowerCase().includes(needle)) : uses.slice();
  const numeric = columns.find((c) => c.key === sortKey).num;
  list.sort((a, b) => {
    const x = value(a, sortKey), y = value(b, sortKey);
    const order = numeric ? x - y : (x < y ? -1 : x > y ? 1 : 0);
    return descending ? -order : order;
  });
  if (first >= list.length) first = Math.max(0, list.length - PAGE_ROWS);
  const rows = document.createDocumentFragment();
  for (const u of list.slice(first, first + PAGE_ROWS)) {
    const tr = el("tr");
    tr.appendChild(el("td", u.client));
    tr.appendChild(el("td", u.module));
    tr.appendChild(el("td", u.pid, "num"));
    tr.appendChild(el("td", shown(u.start)));
    tr.appendChild(el("td", shown(u.confirmed)));
    tr.appendChild(el("td", span(now - u.startSeconds), "num"));
    if (ADMIN) {
      const td = el("td"), button = el("button", "End", "end");
      button.type = "button";
      button.title = "End this use, as a disconnect of the process would";
      button.addEventListener("click", () => endUse(u, button));
      td.appendChild(button);
      tr.appendChild(td);
    }
    rows.appendChild(tr);
  }
  $("rows").replaceChildren(rows);
  $("range").textContent = list.length === 0 ? "no open uses" :
      (first + 1) + "–" + Math.min(first + PAGE_ROWS, list.length) + " of " + list.length;
  $("prev").disabled = first === 0;
  $("next").disabled = first + PAGE_ROWS >= list.length;
}
function renderModules(modules) {
  const box = $("modules");
  box.replaceChildren();
  const most = Math.max(1, ...modules.map((m) => Math.max(m.uses, m.seats || 0)));
  for (const m of modules) {
    box.appendChild(el("div", m.module, "name"));
    const bar = el("div", undefined, "bar"), fill = el("div", undefined, "fill");
    // With seats the bar reaches to the seats or, over them, to the uses: the part beyond the seats is striped.
    const whole = m.seats ? Math.max(m.seats, m.uses) : most;
    fill.style.width = 100 * (m.seats ? Math.min(m.uses, m.seats) : m.uses) / whole + "%";
    if (m.seats && m.uses >= m.seats) fill.classList.add("over");
    bar.appendChild(fill);
    const over = m.seats ? m.uses - m.seats : 0;
    if (over > 0) {
      const beyond = el("div", undefined, "beyond");
      beyond.style.width = 100 * over / whole + "%";
      bar.appendChild(beyond);
    }
    box.appendChild(bar);
    box.appendChild(el("div", m.uses + (m.seats ? " of " + m.seats + " seats" : m.uses === 1 ? " use" : " uses") +
                              (over > 0 ? " (" + over + " over)" : "") + " · " + m.clients +
                              (m.clients === 1 ? " client" : " clients"), "muted"));
  }
}
async function get(path) {
  const reply = await fetch(path, {cache: "no-store", credentials: "same-origin"});
  if (!reply.ok) throw new Error(path + ": " + reply.status);
  return reply.json();
}
async function endUse(use, button) {
  button.disabled = true;
  try {
    const reply = await fetch("/api/v1/uses/end", {
      method: "POST", cache: "no-store", credentials: "same-origin",
      headers: {"Content-Type": "application/json", "X-Tallykeep-Action": "end"},
      body: JSON.stringify({client: use.client, pid: use.pid})});
    if (!reply.ok) throw new Error("/api/v1/uses/end: " + reply.status);
    await refresh();
  } catch (e) {
    $("error").textContent = "Cannot end the use: " + e.message;
    button.disabled = false;
  }
}
async function refresh() {
  try {
    const status = await get("/api/v1/status");
    const modules = await get("/api/v1/modules");
    const list = await get("/api/v1/uses");
    now = seconds(status.now);
    offset = status.utc_offset_seconds;
    if (zoneOf(status) !== zone) { zone = zoneOf(status); buildHead(); }
    const state = $("state");
    if (status.active === false) {
      state.textContent = "standby: waiting for the usage database (port " + status.port + ")";
      state.className = "state standby";
    } else {
      state.textContent = status.listening ? "listening on port " + status.port : "not listening (port " + status.port + ")";
      state.className = "state " + (status.listening ? "up" : "down");
    }
    $("usesOpen").textContent = status.uses_open;
    $("clientsOpen").textContent = status.clients_open;
    $("pending").textContent = status.pending_writes;
    $("failures").textContent = status.db_write_failures;
    $("about").textContent = "Version " + status.version + " · started " + shown(status.started) + " " + zone +
        " · " + status.installation_folder + " · updated " + shown(status.now) + " " + zone;
    for (const u of list.uses) u.startSeconds = seconds(u.start);
    uses = list.uses;
    renderModules(modules.modules);
    renderUses();
    $("error").textContent = "";
  } catch (e) {
    $("error").textContent = "Cannot read the status: " + e.message;
  }
}
$("filter").addEventListener("input", () => { first = 0; renderUses(); });
$("prev").addEventListener("click", () => { first = Math.max(0, first - PAGE_ROWS); renderUses(); });
$("next").addEventListener("click", () => { first += PAGE_ROWS; renderUses(); });
buildHead();
refresh();
setInterval(refresh, REFRESH_MS);
</script>
</body>
</html>
)PAGE";

}  // namespace

// Each call works on its own copy of the template, so one response's nonce and flags never reach
// another.
std::string statusPage(const std::string& nonce, bool admin, bool reports) {
    std::string page = kPage;
    const std::string place = kNoncePlace;
    // The search resumes after the inserted nonce, so a nonce that itself contains the placeholder
    // text is not replaced again, and the loop ends.
    for (std::size_t at = page.find(place); at != std::string::npos; at = page.find(place, at + nonce.size())) {
        page.replace(at, place.size(), nonce);
    }
    // The admin and reports placeholders each occur once in the template. If one were missing,
    // find would return npos and replace would throw std::out_of_range.
    page.replace(page.find(kAdminPlace), std::string(kAdminPlace).size(), admin ? "true" : "false");
    // Without reports, the placeholder's whole line, newline included, is removed.
    page.replace(page.find(kReportsPlace), std::string(kReportsPlace).size(), reports ? kReportsLink : "");
    return page;
}
