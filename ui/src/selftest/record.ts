// The UI self-test's records and result, and the suffix that makes its folder and file names new on
// every run.

export interface CaseRecord {
  id: string;
  ok: boolean;
  detail: string;
}

export interface SelftestResult {
  total: number;
  passed: number;
  failed: number;
  at: string;
  cases: CaseRecord[];
}

/** The last four base-36 digits of the time in milliseconds. */
export function nameSuffix(nowMs: number): string {
  return Math.floor(nowMs).toString(36).slice(-4);
}

export class CaseLog {
  readonly cases: CaseRecord[] = [];

  constructor(private readonly trace: (msg: string) => void = () => {}) {}

  record(id: string, ok: boolean, detail: string): void {
    this.cases.push({ id, ok, detail });
    try {
      this.trace(`case:${id}:${ok}`);
    } catch {
      // a lost trace line changes nothing
    }
  }

  has(id: string): boolean {
    return this.cases.some((c) => c.id === id);
  }

  /** A block that stopped early: each of `ids` still without a record fails with the reason. */
  failMissing(ids: readonly string[], reason: string): void {
    for (const id of ids) if (!this.has(id)) this.record(id, false, reason);
  }

  result(end: Date): SelftestResult {
    const passed = this.cases.filter((c) => c.ok).length;
    return { total: this.cases.length, passed, failed: this.cases.length - passed, at: end.toISOString(), cases: this.cases };
  }
}
