// The UI self-test, loaded only with --ui-selftest. Until its cases land it reports one failing case,
// so a driver waiting for the result line is never told that an empty run passed.
import { invoke } from "../main";

export async function runUiSelftest(): Promise<void> {
  const cases = [{ id: "selftest-cases", ok: false, detail: "自检用例尚未就绪" }];
  const result = { total: 1, passed: 0, failed: 1, at: new Date().toISOString(), cases };
  try {
    await invoke("ui_selftest_report", { result });
  } catch (e) {
    console.error("ui_selftest_report failed", e, result);
  }
}
