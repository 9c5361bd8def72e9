import { beforeEach, describe, expect, it, vi } from "vitest";
import { bootOkLine, bootStatus, retryBoot, runStartup, traceMessage, type StartupDeps } from "./startup";

function fakeDeps(over: Partial<StartupDeps> = {}) {
  const calls: string[] = [];
  const deps: StartupDeps = {
    trace: async (line) => void calls.push("trace " + line),
    boot: async () => void calls.push("boot"),
    snapshot: () => ({ libraries: [{ name: "样本", asset_count: 3 }], activeLibId: 1, assets: 3, folders: 2 }),
    showToast: (t) => void calls.push("toast " + t),
    bootReport: async () => void calls.push("bootReport"),
    updateLastCheck: async () => (calls.push("lastCheck"), { has_update: true, latest: "0.3.0" }),
    setUpdateAvailable: (v) => void calls.push("available " + v),
    runSwitches: async () => void calls.push("switches"),
    cliArgs: async () => (calls.push("cliArgs"), ["/usr/bin/corvel"]),
    loadUiSelftest: async () => ({ runUiSelftest: async () => void calls.push("selftest") }),
    loadScreenStates: async () => ({ showState: (n: string) => void calls.push("state " + n) }),
    ...over,
  };
  return { deps, calls };
}

beforeEach(() => bootStatus.setState({ retrying: false }));

describe("start-up sequence", () => {
  it("runs every step in order", async () => {
    const { deps, calls } = fakeDeps();
    await runStartup(deps);
    expect(calls).toEqual([
      "trace boot:start",
      "boot",
      "trace boot:ok libraries=样本(3) active=1 assets=3 folders=2",
      "bootReport",
      "lastCheck",
      "available 0.3.0",
      "trace bootReport:done",
      "switches",
      "cliArgs",
      "trace cliArgs:/usr/bin/corvel",
    ]);
  });

  it("goes on after a failed boot and tells the failure in a toast", async () => {
    const { deps, calls } = fakeDeps({
      boot: async () => {
        throw "catalogue busy";
      },
      bootReport: async () => {
        throw new Error("no report");
      },
      updateLastCheck: async () => {
        throw "offline";
      },
    });
    await runStartup(deps);
    expect(calls).toContain("trace boot:fail catalogue busy");
    expect(calls).toContain("toast 初始化失败：catalogue busy");
    expect(calls.slice(-3)).toEqual(["switches", "cliArgs", "trace cliArgs:/usr/bin/corvel"]);
  });

  it("tells in a toast why the last installation failed", async () => {
    const reason = "a folder stands where /opt/corvel/lib/data.txt goes";
    const { deps, calls } = fakeDeps({
      updateLastCheck: async () => ({ has_update: false, latest: "0.2.1", install_error: reason }),
    });
    await runStartup(deps);
    expect(calls).toContain("trace update:install-failed " + reason);
    expect(calls).toContain("toast 更新安装失败，仍在使用当前版本：" + reason);
    expect(calls).not.toContain("available 0.2.1");
    const quiet = fakeDeps();
    await runStartup(quiet.deps);
    expect(quiet.calls.some((c) => c.startsWith("toast"))).toBe(false);
  });

  it("two presses of retry run one boot", async () => {
    let fail = true;
    let boots = 0;
    const { deps } = fakeDeps({
      boot: async () => {
        boots++;
        if (fail) throw "first";
      },
    });
    await runStartup(deps);
    fail = false;
    await Promise.all([retryBoot(deps), retryBoot(deps)]);
    expect(boots).toBe(2);
    expect(bootStatus.getState().retrying).toBe(false);
  });

  it("a failing switch stops the sequence before the arguments are read", async () => {
    const { deps, calls } = fakeDeps({
      runSwitches: async () => {
        throw "library not found";
      },
    });
    await expect(runStartup(deps)).rejects.toBe("library not found");
    expect(calls).not.toContain("cliArgs");
  });

  it.each([
    [["x", "--ui-selftest"], ["selftest"]],
    [["x", "--ui-selftest=1"], []],
    [["x", "--ui-shot=dup-modal"], ["state dup-modal"]],
    [["x", "--ui-shot=a", "--ui-shot=b"], ["state a"]],
    [["x", "--ui-shot=", "--ui-selftest"], ["selftest", "state "]],
  ])("arguments %j start %j", async (args, want) => {
    const { deps, calls } = fakeDeps({ cliArgs: async () => args });
    await runStartup(deps);
    expect(calls.filter((c) => c === "selftest" || c.startsWith("state "))).toEqual(want);
  });

  it("a failing on-demand script is traced, not thrown", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const { deps, calls } = fakeDeps({
      cliArgs: async () => ["x", "--ui-selftest"],
      loadUiSelftest: async () => {
        throw new Error("chunk missing");
      },
    });
    await runStartup(deps);
    expect(calls).toContain("trace selftest:error chunk missing");
    expect(err).toHaveBeenCalled();
    err.mockRestore();
  });

  it("a trace that throws or rejects does not stop the start", async () => {
    const { deps, calls } = fakeDeps({
      trace: () => {
        throw "bridge gone";
      },
    });
    await runStartup(deps);
    expect(calls).toContain("cliArgs");
  });
});

describe("trace lines", () => {
  it.each([
    [{ libraries: [], activeLibId: null, assets: 0, folders: 0 }, "boot:ok libraries=none active=- assets=0 folders=0"],
    [
      { libraries: [{ name: "a", asset_count: 1 }, { name: "b", asset_count: 20 }], activeLibId: 2, assets: 20, folders: 4 },
      "boot:ok libraries=a(1)|b(20) active=2 assets=20 folders=4",
    ],
  ])("boot line for %j", (snap, want) => {
    expect(bootOkLine(snap)).toBe(want);
  });

  it("stamps the time in ISO form with milliseconds", () => {
    expect(traceMessage("boot:start", new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)))).toBe(
      "[2026-01-02T03:04:05.006Z] boot:start",
    );
  });
});
