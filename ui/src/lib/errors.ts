// A rejection as text. The back end rejects with its own error string, which is shown as it is.

/** The rejection as display text: the back end's own string, else the given fallback. */
export function errorText(e: unknown, fallback = ""): string {
  if (typeof e === "string") return e === "" ? fallback : e;
  if (e instanceof Error) return e.message || fallback;
  if (e == null) return fallback;
  return String(e) || fallback;
}

/** The rejection as a trace line spells it: every value written out, "null" and "" included. */
export function traceErrorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
