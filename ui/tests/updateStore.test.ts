import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { CheckResult } from "../src/api/types";
import { formatBytes } from "../src/lib/format";
import { createUpdateStore, progressText, type UpdatePhase, type UpdateStore } from "../src/stores/updateStore";
import { deferred, installFakeApi, removeFakeApi, settle } from "./fakeApi";

let fake: ReturnType<typeof installFakeApi>;
let store: UpdateStore;
const s = () => store.getState();

function check(fields: Partial<CheckResult> = {}): CheckResult {
  return {
    asset: null,
    checked_at: 1,
    current: "0.2.1",
    error: null,
    from_cache: false,
    has_update: false,
    latest: "0.2.1",
    newer: false,
    notes: [],
    platform: "linux-x64",
    released: null,
    ...fields,
  };
}
const asset = { format: "tar.gz", sha256: "ab", size: 4096, url: "https://u/p" };
const available = check({ has_update: true, newer: true, latest: "0.3.0", asset });

beforeEach(() => {
  fake = installFakeApi();
  store = createUpdateStore();
});
afterEach(() => removeFakeApi());

async function openWith(answer: unknown | (() => unknown)) {
  fake.handlers.update_check = typeof answer === "function" ? (answer as () => unknown) : () => answer;
  s().openModal();
  await settle();
}

describe("the check that each opening starts", () => {
  const cases: { name: string; answer: () => unknown; phase: UpdatePhase; message: string }[] = [
    { name: "up to date", answer: () => check(), phase: "latest", message: "" },
    { name: "newer with a package", answer: () => available, phase: "available", message: "" },
    { name: "newer without a package", answer: () => check({ newer: true, latest: "0.3.0" }), phase: "error", message: "当前系统暂无更新包" },
    { name: "an error inside the result", answer: () => check({ error: "清单无法解析" }), phase: "error", message: "清单无法解析" },
    {
      name: "a rejected check, cut to 80",
      answer: () => {
        throw "x".repeat(200);
      },
      phase: "error",
      message: `检查更新失败：${"x".repeat(80)}`,
    },
  ];
  it.each(cases)("$name", async ({ answer, phase, message }) => {
    await openWith(answer);
    expect(s().phase).toBe(phase);
    expect(s().message).toBe(message);
    expect(fake.callsOf("update_check")[0].args).toEqual({ force: true });
  });

  it("runs one check per opening, none while already open", async () => {
    await openWith(check());
    s().openModal();
    s().closeModal();
    s().openModal();
    await settle();
    expect(fake.callsOf("update_check")).toHaveLength(2);
  });

  it("an answer arriving after closing still sets the phase", async () => {
    const d = deferred<CheckResult>();
    fake.handlers.update_check = () => d.promise;
    s().openModal();
    expect(s().phase).toBe("checking");
    s().closeModal();
    d.resolve(available);
    await settle();
    expect(s().phase).toBe("available");
    expect(s().open).toBe(false);
  });

  it("a retry from an error clears the message and checks again", async () => {
    await openWith(check({ error: "网络不可达" }));
    fake.handlers.update_check = () => check();
    await s().runCheck();
    expect([s().phase, s().message]).toEqual(["latest", ""]);
  });
});

describe("download, events and install", () => {
  beforeEach(async () => {
    fake.handlers.update_download = () => ({ started: true });
    fake.handlers.update_cancel = () => ({ cancelled: true });
    await openWith(available);
    await s().download();
  });

  it("starts downloading with the asset's size as total", () => {
    expect(s().phase).toBe("downloading");
    expect(s().progress).toEqual({ phase: "download", downloaded: 0, total: 4096, percent: 0 });
  });

  // Each row feeds events in order from "downloading" and names where the dialog ends.
  const table: { name: string; events: [string, Record<string, unknown>][]; phase: UpdatePhase; message: string }[] = [
    {
      name: "progress then success",
      events: [
        ["progress", { phase: "download", downloaded: 2048, total: 4096, percent: 50 }],
        ["done", { ok: true, path: "/u/p.tar.gz", sha256: "ab", size: 4096, version: "0.3.0" }],
      ],
      phase: "downloaded",
      message: "",
    },
    { name: "cancelled", events: [["done", { cancelled: true, error: "已取消下载", ok: false }]], phase: "available", message: "已取消下载" },
    { name: "failed with a text", events: [["done", { cancelled: false, error: "校验失败", ok: false }]], phase: "error", message: "校验失败" },
    { name: "failed without a text", events: [["done", { ok: false }]], phase: "error", message: "下载失败，请重试" },
    { name: "ok but no path", events: [["done", { ok: true, path: "" }]], phase: "error", message: "下载失败，请重试" },
    { name: "update-available leaves the phase", events: [["available", { ...available, latest: "0.4.0" }]], phase: "downloading", message: "" },
  ];
  it.each(table)("$name", ({ events, phase, message }) => {
    for (const [kind, payload] of events) {
      if (kind === "progress") s().onProgress(payload);
      else if (kind === "done") s().onDone(payload);
      else s().onAvailable(payload as unknown as CheckResult);
    }
    expect([s().phase, s().message]).toEqual([phase, message]);
  });

  it("keeps the package and the last progress", () => {
    s().onProgress({ phase: "download", downloaded: 4096, total: 4096, percent: 100 });
    s().onDone({ ok: true, path: "/u/p.tar.gz" });
    expect(s().pkg).toEqual({ path: "/u/p.tar.gz", sha256: "", size: 0, version: "" });
    expect(s().progress?.percent).toBe(100);
  });

  it("a second download refused by the back end is an error cut to 100", async () => {
    fake.handlers.update_download = () => {
      throw "正在下载中".repeat(30);
    };
    await s().download();
    expect(s().phase).toBe("error");
    expect(s().message).toHaveLength(100);
  });

  it("cancel changes nothing until the event, even when refused", async () => {
    fake.handlers.update_cancel = () => {
      throw "boom";
    };
    await s().cancel();
    expect(s().phase).toBe("downloading");
  });

  it("install: closing refused while installing; a failure returns to downloaded cut to 140", async () => {
    s().onDone({ ok: true, path: "/u/p.tar.gz" });
    const d = deferred<never>();
    fake.handlers.update_install = () => d.promise;
    const running = s().install();
    expect(s().phase).toBe("installing");
    s().closeModal();
    expect(s().open).toBe(true);
    d.reject("安装失败".repeat(50));
    await running;
    expect(s().phase).toBe("downloaded");
    expect(s().message).toHaveLength(140);
    s().closeModal();
    expect(s().open).toBe(false);
  });
});

describe("the badge", () => {
  it.each([
    [{ has_update: true, latest: "0.3.0" }, true],
    [{ has_update: false, latest: "0.3.0" }, false],
    [{ has_update: true, latest: null }, false],
  ])("update-available %o sets it: %s", (payload, set) => {
    s().onAvailable(check(payload));
    expect(s().hasUpdate).toBe(set);
    expect(s().latest).toBe(set ? "0.3.0" : null);
  });
});

describe("progress text", () => {
  it.each([
    [{ downloaded: 1536, total: 4096, percent: 38 }, "1.5 KB / 4.0 KB · 38%"],
    [{ downloaded: 1536 }, "1.5 KB"],
    [{ downloaded: 1536, total: 0 }, "1.5 KB"],
    [{}, ""],
    [null, ""],
  ])("%o -> %s", (p, expected) => {
    expect(progressText(p, formatBytes)).toBe(expected);
  });
});
