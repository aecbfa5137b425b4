#!/usr/bin/python3
"""Drives the status page in headless Chromium over the DevTools pipe, as a user with the given
Authorization header: waits until the open uses are shown, optionally clicks the End button of one pid,
and prints what it saw as JSON. Usage: status_page_driver.py CHROMIUM URL AUTHORIZATION PROFILE
SCREENSHOT [END_PID]"""
import base64
import json
import os
import subprocess
import sys
import time

chromium, url, authorization, profile, screenshot = sys.argv[1:6]
end_pid = sys.argv[6] if len(sys.argv) > 6 else None

to_browser_r, to_browser_w = os.pipe()
from_browser_r, from_browser_w = os.pipe()


def child_fds():
    # Chromium reads commands from descriptor 3 and writes replies to 4; copied away first, since a pipe
    # may already sit on 3 or 4.
    reading, writing = os.dup(to_browser_r), os.dup(from_browser_w)
    os.dup2(reading, 3)
    os.dup2(writing, 4)


browser = subprocess.Popen(
    [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
     "--disable-background-networking", "--disable-component-update", "--disable-sync",
     "--remote-debugging-pipe", "--user-data-dir=" + profile, "--window-size=1200,700", "about:blank"],
    pass_fds=(3, 4), preexec_fn=child_fds,
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(to_browser_r)
os.close(from_browser_w)
pending = b""
next_id = 0
session = None


def call(method, params=None, in_session=True):
    global next_id, pending
    next_id += 1
    message = {"id": next_id, "method": method, "params": params or {}}
    if in_session and session:
        message["sessionId"] = session
    os.write(to_browser_w, json.dumps(message).encode() + b"\0")
    while True:
        while b"\0" not in pending:
            chunk = os.read(from_browser_r, 65536)
            if not chunk:
                raise SystemExit("chromium closed its pipe")
            pending += chunk
        line, pending = pending.split(b"\0", 1)
        reply = json.loads(line)
        if reply.get("id") == next_id:
            if "error" in reply:
                raise SystemExit(method + ": " + json.dumps(reply["error"]))
            return reply.get("result", {})


def evaluate(expression):
    return call("Runtime.evaluate", {"expression": expression, "returnByValue": True})["result"].get("value")


def wait_for(expression, seconds=60):  # only a fault waits this long
    end = time.time() + seconds
    while time.time() < end:
        value = evaluate(expression)
        if value:
            return value
        time.sleep(0.1)
    return None


SHOWN_PIDS = "[...document.querySelectorAll('#rows tr')].map(r => r.children[2].textContent)"
try:
    target = call("Target.createTarget", {"url": "about:blank"}, in_session=False)["targetId"]
    session = call("Target.attachToTarget", {"targetId": target, "flatten": True}, in_session=False)["sessionId"]
    call("Network.enable")
    call("Network.setExtraHTTPHeaders", {"headers": {"Authorization": authorization}})
    call("Page.enable")
    call("Page.navigate", {"url": url})
    seen = {"before": wait_for(SHOWN_PIDS + ".length > 0 && " + SHOWN_PIDS) or []}
    seen["buttons"] = evaluate("document.querySelectorAll('button.end').length")
    shot = call("Page.captureScreenshot", {"format": "png"})
    with open(screenshot, "wb") as out:
        out.write(base64.b64decode(shot["data"]))
    if end_pid is not None:
        evaluate("[...document.querySelectorAll('#rows tr')].find(r => r.children[2].textContent === '%s')"
                 ".querySelector('button.end').click()" % end_pid)
        seen["after"] = wait_for("(() => { const p = " + SHOWN_PIDS + "; return p.includes('%s') ? null : p; })()"
                                 % end_pid) or []
        seen["error"] = evaluate("document.getElementById('error').textContent")
    print(json.dumps(seen))
finally:
    browser.kill()
    browser.wait()
