// Drives each path of the bridge and reports every check through ui_selftest_report.
const shell = window.__CORVEL__;
const checks = {};

function check(name, ok, detail) {
  checks[name] = ok ? true : { failed: detail === undefined ? null : detail };
}

async function rejection(promise) {
  try {
    await promise;
    return { resolved: true };
  } catch (e) {
    return e;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits for what a check needs as long as a busy machine may take; answers whether it came.
const until = async (cond, ms = 60000) => {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() >= end) return false;
    await sleep(20);
  }
  return true;
};

async function bytesOf(res) {
  return Array.from(new Uint8Array(await res.arrayBuffer()));
}

function pattern(from, to) {
  const out = [];
  for (let i = from; i < to; i++) out.push(i % 251);
  return out;
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// Resolves how a script element ended: "loaded", "refused" (its error event) or "no answer".
function loadScript(src, type) {
  return new Promise((resolve) => {
    const s = document.createElement("script");
    if (type) s.type = type;
    s.onload = () => resolve("loaded");
    s.onerror = () => resolve("refused");
    s.src = src;
    document.head.appendChild(s);
    setTimeout(() => resolve("no answer"), 10000);
  });
}

async function run() {
  // The entry document may be reloaded: the run starts over once, after the reload.
  if (sessionStorage.getItem("smoke-reloaded") !== "1") {
    sessionStorage.setItem("smoke-reloaded", "1");
    location.reload();
    return;
  }
  check("reload of the entry document", true);
  check("bridge present", typeof shell === "object" && Object.isFrozen(shell));

  const info = await shell.invoke("app_info", {});
  check("command result", info && info.version === "0.2.1" && typeof info.data_dir === "string", info);

  const missing = await rejection(shell.invoke("no_such_command", {}));
  check("not found text", missing === "Command no_such_command not found", missing);

  const badType = await rejection(shell.invoke("set_active_library", { libraryId: "x" }));
  check("invalid args text",
    badType === 'invalid args `libraryId` for command `set_active_library`: invalid type: string "x", expected i64',
    badType);
  const badMissing = await rejection(shell.invoke("set_active_library", {}));
  check("missing key text",
    badMissing === "invalid args `libraryId` for command `set_active_library`: command set_active_library missing required key libraryId",
    badMissing);

  // Answers long enough to come in bands arrive whole and in order, as a list or as an object.
  const longList = (list) =>
    Array.isArray(list) && list.length === 200000 && list.every((e, i) => e.i === i && e.s === `a,b]"}{[\\中${i}`);
  const long = await shell.invoke("smoke_long", { object: false });
  check("long answer in bands", longList(long), Array.isArray(long) ? long.length : long);
  // Each element made as it is read, in a long answer and in a short one.
  const made = await shell.invoke("smoke_long", { object: false }, (e) => ({ j: e.i + 1, s: e.s }));
  check("long answer made element by element", Array.isArray(made) && made.length === 200000 &&
    made.every((e, i) => e.j === i + 1 && e.s === `a,b]"}{[\\中${i}`), Array.isArray(made) ? made.length : made);
  const madeLibs = await shell.invoke("list_libraries", {}, (l) => ({ made: l.name }));
  check("short list answer made element by element", Array.isArray(madeLibs) && madeLibs.length === 1 &&
    same(Object.keys(madeLibs[0]), ["made"]), madeLibs);
  const longObject = await shell.invoke("smoke_long", { object: true });
  check("long object answer in bands", longObject !== null && longList(longObject.assets) &&
    same(Object.keys(longObject), ["assets", "total", "tail"]) && longObject.total === 200000 && longObject.tail === "]",
    longObject && Object.keys(longObject));

  const libs = await shell.invoke("list_libraries", {});
  check("catalogue command", Array.isArray(libs) && libs.length === 1, libs);

  // Events emitted from a worker thread reach the listener with their envelope.
  let got = [];
  const unlisten = await shell.listen("smoke-event", (e) => got.push(e));
  await shell.invoke("smoke_emit", {});
  await until(() => got.length > 0);
  check("event from worker", got.length === 1 && got[0].event === "smoke-event" && typeof got[0].id === "number" &&
    same(got[0].payload, { from: "worker" }), got);
  unlisten();
  got = [];
  await shell.invoke("smoke_emit", {});
  await sleep(200);
  check("unlisten", got.length === 0, got);

  // Commands never run on the main thread, and a long one does not hold up the others.
  const t1 = await shell.invoke("smoke_thread", {});
  const t2 = await shell.invoke("smoke_thread_catalogue", {});
  check("off main thread", t1.main_thread === false && t2.main_thread === false, [t1, t2]);
  // A catalogue command held until a lock-free one lets it go: the lock-free one runs meanwhile,
  // and the catalogue commands keep their order.
  const order = [];
  const slow = shell.invoke("smoke_block", {}).then((r) => order.push("block " + r));
  const queued = shell.invoke("list_libraries", {}).then(() => order.push("catalogue"));
  await shell.invoke("app_info", {});
  order.push("free");
  await shell.invoke("smoke_release", {});
  await Promise.all([slow, queued]);
  check("long command does not block", same(order, ["free", "block released", "catalogue"]), order);
  // A slow update command has a worker of its own: a cancel still answers meanwhile.
  const updateOrder = [];
  const held = shell.invoke("smoke_update_block", {}).then((r) => updateOrder.push("update " + r));
  const cancel = await shell.invoke("update_cancel", {});
  updateOrder.push("cancel " + cancel.cancelled);
  await shell.invoke("smoke_update_release", {});
  await held;
  check("update worker", same(updateOrder, ["cancel true", "update released"]), updateOrder);

  // File-source URLs.
  const paths = await shell.invoke("smoke_paths", {});
  const clip = paths.library + "/clip.bin";
  const whole = await fetch(shell.convertFileSrc(clip));
  check("file whole", whole.status === 200 && same(await bytesOf(whole), pattern(0, 1000)), whole.status);
  const part = await fetch(shell.convertFileSrc(clip), { headers: { Range: "bytes=10-19" } });
  check("file range", part.status === 206 && part.headers.get("Content-Range") === "bytes 10-19/1000" &&
    same(await bytesOf(part), pattern(10, 20)), [part.status, part.headers.get("Content-Range")]);
  const tail = await fetch(shell.convertFileSrc(clip), { headers: { Range: "bytes=990-" } });
  check("file open range", tail.status === 206 && same(await bytesOf(tail), pattern(990, 1000)), tail.status);
  const past = await fetch(shell.convertFileSrc(clip), { headers: { Range: "bytes=5000-" } });
  check("file range past end", past.status === 416, past.status);
  const named = await fetch(shell.convertFileSrc(paths.library + "/图 片 #1.txt"));
  check("file name needing escapes", named.status === 200 && (await named.text()) === "hello", named.status);
  const data = await fetch(shell.convertFileSrc(paths.data + "/corvel.sqlite"));
  check("data folder file", data.status === 200, data.status);
  for (const [name, p] of [
    ["outside file refused", paths.outside],
    ["link out of library refused", paths.library + "/link.txt"],
    ["dot-dot out of library refused", paths.library + "/../outside/secret.txt"],
    ["folder refused", paths.library],
  ]) {
    const res = await fetch(shell.convertFileSrc(p));
    check(name, res.status === 403, res.status);
  }

  // The page's own files carry the content security policy and their types.
  const page = await fetch("/index.html");
  check("page headers", page.status === 200 && (page.headers.get("Content-Security-Policy") || "").includes("default-src 'self'") &&
    (page.headers.get("Content-Type") || "").startsWith("text/html"), page.headers.get("Content-Security-Policy"));
  // Audio and video get the loopback media route, which the page's policy lets media load from.
  const media = shell.convertMediaSrc(clip);
  const mediaMatch = /^(http:\/\/127\.0\.0\.1:\d+)\/[0-9a-f]{32}\/(.*)$/.exec(media);
  check("media route URL", !!mediaMatch && decodeURIComponent(mediaMatch[2]) === clip, media);
  const policy = page.headers.get("Content-Security-Policy") || "";
  check("media route allowed by the policy", !!mediaMatch && / media-src [^;]*/.exec(policy)?.[0].includes(mediaMatch[1]),
    policy);
  const script = await fetch("/assets/smoke.js");
  check("module type", (script.headers.get("Content-Type") || "").startsWith("text/javascript"), script.headers.get("Content-Type"));
  const absent = await fetch("/nope.js");
  check("unknown page file", absent.status === 404, absent.status);

  // Library files share the page's origin but never run as its code: not as a script, a module,
  // an import, nor through the media route.
  const evilJs = shell.convertFileSrc(paths.library + "/evil.js");
  const evilMjs = shell.convertFileSrc(paths.library + "/evil.mjs");
  const asScript = await loadScript(evilJs);
  const asModule = await loadScript(evilMjs, "module");
  const imported = await import(evilMjs).then(() => "loaded", () => "refused");
  const viaMedia = await loadScript(shell.convertMediaSrc(paths.library + "/evil.js"));
  check("library scripts refused", asScript === "refused" && asModule === "refused" && imported === "refused" &&
    viaMedia === "refused" && window.__evil === undefined, [asScript, asModule, imported, viaMedia, window.__evil]);
  const evilType = (await fetch(evilMjs)).headers.get("Content-Type") || "";
  check("library script served as text", evilType.startsWith("text/plain"), evilType);

  // Requests without the key, and shell operations outside the bridge, are refused.
  const port = window.webkit.messageHandlers.corvel;
  const noKey = await port.postMessage(JSON.stringify({ cmd: "app_info", args: "{}" }));
  const badKey = await port.postMessage(JSON.stringify({ key: "0".repeat(32), cmd: "app_info", args: "{}" }));
  check("request without key refused", String(noKey).startsWith("0request refused") && String(badKey).startsWith("0request refused"),
    [noKey, badKey]);
  const closeWin = await rejection(shell.invoke("plugin:window|close", {}));
  check("shell operation outside the bridge", closeWin === "plugin:window|close not allowed", closeWin);
  const dragOut = await rejection(shell.invoke("plugin:drag|start_drag", { item: [paths.outside] }));
  check("drag-out outside refused", typeof dragOut === "string" && dragOut.startsWith("drag-out refused"), dragOut);

  // The folder picker: a path, a list with `multiple`, null when cancelled.
  const pickOne = shell.invoke("plugin:dialog|open", { options: { directory: true, multiple: false, title: "选择素材库文件夹" } });
  const title = await shell.invoke("smoke_pick", { accept: true, folder: paths.library });
  const one = await pickOne;
  check("picker answers the folder", title === "选择素材库文件夹" && one === paths.library, [title, one]);
  const pickMany = shell.invoke("plugin:dialog|open", { options: { directory: true, multiple: true } });
  await shell.invoke("smoke_pick", { accept: true, folder: paths.library });
  const many = await pickMany;
  check("picker answers a list with multiple", same(many, [paths.library]), many);
  const pickNone = shell.invoke("plugin:dialog|open", { options: { directory: true } });
  await shell.invoke("smoke_pick", { accept: false, folder: "" });
  const none = await pickNone;
  check("cancelled picker answers null", none === null, none);

  const popup = window.open("https://example.com/", "_blank");
  check("new window refused", popup === null || popup.closed !== false, String(popup));

  // A real drag of an outside file onto the window (the window is centred on a 1600 by 1000
  // screen, so its web view starts at 80, 50): a drag that leaves again, then one that drops.
  const refusedBefore = await fetch(shell.convertFileSrc(paths.dropped));
  const drags = [];
  const unlistenDrag = await shell.listen("corvel://drag", (e) => drags.push(e.payload));
  const waitFor = async (type) => {
    await until(() => drags.some((d) => d.type === type));
  };
  await shell.invoke("smoke_drag", { mode: "leave", x: 800, y: 500 });
  await waitFor("leave");
  const leaveTypes = drags.map((d) => d.type);
  check("drag enter, over, leave", leaveTypes[0] === "enter" && leaveTypes.includes("over") &&
    leaveTypes[leaveTypes.length - 1] === "leave" && !leaveTypes.includes("drop"), leaveTypes);
  check("drag enter paths", drags.length > 0 && same(drags[0].paths, [paths.dropped]), drags[0]);
  const refusedAfterLeave = await fetch(shell.convertFileSrc(paths.dropped));
  drags.length = 0;
  await shell.invoke("smoke_drag", { mode: "drop", x: 800, y: 500 });
  await waitFor("drop");
  await sleep(300);
  const drop = drags.find((d) => d.type === "drop");
  check("drag drop paths and physical position", !!drop && same(drop.paths, [paths.dropped]) &&
    same(drop.position, { x: 720, y: 450 }) && drags[drags.length - 1].type === "drop", drags);
  const servedAfterDrop = await fetch(shell.convertFileSrc(paths.dropped));
  check("dropped file readable only after the drop", refusedBefore.status === 403 && refusedAfterLeave.status === 403 &&
    servedAfterDrop.status === 200 && (await servedAfterDrop.text()) === "dropped",
    [refusedBefore.status, refusedAfterLeave.status, servedAfterDrop.status]);
  unlistenDrag();

  const transparent = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
  const dragIn = await rejection(shell.invoke("plugin:drag|start_drag",
    { item: [clip], image: transparent, options: { mode: "Copy" } }));
  check("drag-out of a library file starts", dragIn.resolved === true, dragIn);
  // The drag now belongs to the pointer: carry it to the small window of another "program".
  await shell.invoke("smoke_drag", { mode: "out", x: 800, y: 500 });
  let received = [];
  await until(async () => (received = await shell.invoke("smoke_received", {})).length > 0);
  check("drag-out hands the file over", same(received, ["file://" + encodeURI(clip)]), received);
  const dragNone = await rejection(shell.invoke("plugin:drag|start_drag", { item: [] }));
  check("drag-out needs paths", dragNone === "drag-out needs a list of paths", dragNone);


  // Nothing but the entry document may replace the page: the shell refuses each of these (and
  // says so on standard error, which the test reads); this script then goes on running.
  for (const target of ["/nope", shell.convertFileSrc(clip), "about:blank"]) {
    location.href = target;
    await sleep(300);
  }
  check("page still shown", document.getElementById("state") !== null && location.pathname === "/index.html",
    location.href);

  await shell.invoke("ui_trace", { msg: "smoke done" });
  const ok = Object.values(checks).every((v) => v === true);
  document.getElementById("state").textContent = ok ? "passed" : "failed";
  await shell.invoke("ui_selftest_report", { result: { ok, checks } });
}

run().catch((e) => shell.invoke("ui_selftest_report", { result: { ok: false, error: String(e && e.stack || e), checks } }));
