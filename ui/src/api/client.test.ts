import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeApi, removeFakeApi } from "../../tests/fakeApi";
import { api } from "./client";
import { onUpdateProgress } from "./events";

let fake: ReturnType<typeof installFakeApi>;
beforeEach(() => {
  fake = installFakeApi();
});
afterEach(removeFakeApi);

describe("command client", () => {
  it.each([
    ["createTag without a colour", () => api.createTag("t"), "create_tag", { name: "t", color: null }],
    [
      "saveSmartFolder without enabled",
      () => api.saveSmartFolder(null, "n", "{}"),
      "save_smart_folder",
      { id: null, name: "n", rulesJson: "{}", enabled: null },
    ],
    [
      "planCleanup without digests",
      () => api.planCleanup(1, "keep_oldest"),
      "plan_duplicate_cleanup",
      { libraryId: 1, policy: "keep_oldest", groupHashes: null },
    ],
    ["getDocText without a limit", () => api.getDocText("a"), "get_doc_text", { assetId: "a", maxChars: 8000 }],
    ["updateCheck without force", () => api.updateCheck(), "update_check", { force: true }],
    ["listCleanupBatches", () => api.listCleanupBatches(), "list_cleanup_batches", {}],
    [
      "importPaths",
      () => api.importPaths(2, ["/x"], "", "move", "both"),
      "import_paths",
      { libraryId: 2, srcPaths: ["/x"], targetRel: "", mode: "move", conflict: "both" },
    ],
  ])("%s sends the exact keys", async (_, call, cmd, args) => {
    fake.handlers[cmd] = () => null;
    await call();
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  it("rejects with the back end's text unchanged", async () => {
    await expect(api.perfReport()).rejects.toBe("Command perf_report not found");
  });

  it("hands update handlers the payload alone", async () => {
    let handler: ((e: unknown) => void) | undefined;
    const w = globalThis as unknown as { window: { __CORVEL__: { listen: unknown } } };
    w.window.__CORVEL__.listen = (event: string, h: (e: unknown) => void) => {
      expect(event).toBe("update-progress");
      handler = h;
      return Promise.resolve(() => undefined);
    };
    const got: unknown[] = [];
    await onUpdateProgress((p) => got.push(p));
    handler!({ event: "update-progress", id: 1, payload: { downloaded: 5 } });
    expect(got).toEqual([{ downloaded: 5 }]);
  });
});
