// The smart-folder editor's forms and the rule language between them: stored rules read back into
// conditions (or kept as they are), conditions turned into rules, the text written on saving, and
// the one-line summary of a rule.

export type RuleField = "kind" | "tag" | "name" | "mtime" | "date_added" | "size" | "favorite" | "untagged";

export interface FieldInfo {
  field: RuleField;
  label: string;
  ops: { op: string; label: string }[];
}

export const ruleFields: FieldInfo[] = [
  { field: "kind", label: "类型", ops: [{ op: "in", label: "属于所选类型" }, { op: "not_in", label: "不属于所选类型" }] },
  {
    field: "tag",
    label: "标签",
    ops: [
      { op: "has_any", label: "包含任一所选标签" },
      { op: "has_all", label: "同时包含所选标签" },
      { op: "has_none", label: "不包含所选标签" },
    ],
  },
  {
    field: "name",
    label: "文件名",
    ops: [
      { op: "contains", label: "包含关键词" },
      { op: "not_contains", label: "不包含关键词" },
      { op: "starts_with", label: "以关键词开头" },
      { op: "eq", label: "完全等于关键词" },
    ],
  },
  {
    field: "mtime",
    label: "修改日期",
    ops: [
      { op: "within_days", label: "最近 N 天内修改" },
      { op: "older_than", label: "早于 N 天前修改" },
      { op: "lt", label: "修改时间早于指定日期" },
      { op: "gt", label: "修改时间晚于指定日期" },
    ],
  },
  {
    field: "date_added",
    label: "添加日期",
    ops: [
      { op: "within_days", label: "最近 N 天内添加" },
      { op: "older_than", label: "早于 N 天前添加" },
      { op: "lt", label: "添加时间早于指定日期" },
      { op: "gt", label: "添加时间晚于指定日期" },
    ],
  },
  { field: "size", label: "文件大小", ops: [{ op: "gt", label: "大于" }, { op: "lt", label: "小于" }, { op: "between", label: "介于" }] },
  { field: "favorite", label: "收藏状态", ops: [{ op: "eq", label: "仅已收藏素材" }] },
  { field: "untagged", label: "未打标签", ops: [{ op: "eq", label: "未打任何标签" }] },
];

export const ruleKinds: { kind: string; label: string }[] = [
  { kind: "image", label: "图片" },
  { kind: "video", label: "视频" },
  { kind: "pdf", label: "PDF" },
  { kind: "doc", label: "文档" },
  { kind: "audio", label: "音频" },
  { kind: "psd", label: "设计稿" },
  { kind: "raw", label: "RAW" },
  { kind: "font", label: "字体" },
  { kind: "other", label: "其他" },
];

export const MB = 1048576;

export interface RuleForm {
  key: string;
  field: RuleField;
  op: string;
  kinds: string[];
  tagNames: string[];
  text: string;
  days: string;
  date: string;
  mb: string;
  mb2: string;
}

/** A stored rule: an object of the rule language as it came, never changed by the editor. */
export type StoredRule = unknown;
export interface CompiledRule {
  field: RuleField;
  op: string;
  value: unknown;
}

export function fieldInfo(field: string): FieldInfo | undefined {
  return ruleFields.find((f) => f.field === field);
}

export function opLabel(field: string, op: string): string {
  return fieldInfo(field)?.ops.find((o) => o.op === op)?.label ?? op;
}

let keyCounter = 0;
export function newRuleForm(field: RuleField, key = `r${++keyCounter}-${Date.now()}`): RuleForm {
  const op = fieldInfo(field)!.ops[0].op;
  return { key, field, op, kinds: [], tagNames: [], text: "", days: "", date: "", mb: "", mb2: "" };
}

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

/** The local calendar day of a time in ms, as yyyy-mm-dd. */
export function localDay(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** Local midnight of a yyyy-mm-dd day in ms, or null for anything that is no such day. */
export function localMidnight(day: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(y, mo - 1, d);
  date.setFullYear(y); // years below 100 are not taken as 19xx
  // 2024-02-30 would roll over into March: only a day that exists is one.
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  const t = date.getTime();
  return Number.isFinite(t) ? t : null;
}

const toMbText = (bytes: number) => String(Math.round((bytes / MB) * 100) / 100);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** A stored rule as a condition, or null when the forms cannot show it (it is then kept). */
export function readRule(rule: StoredRule, key?: string): RuleForm | null {
  if (!isObject(rule)) return null;
  const { field, op, value } = rule;
  if (typeof field !== "string" || typeof op !== "string") return null;
  const info = fieldInfo(field);
  if (!info || !info.ops.some((o) => o.op === op)) return null;
  const form = { ...newRuleForm(info.field, key), op };
  switch (info.field) {
    case "kind":
    case "tag":
      if (!Array.isArray(value)) return null;
      if (info.field === "kind") form.kinds = value.map(String);
      else form.tagNames = value.map(String);
      return form;
    case "name":
      if (typeof value !== "string") return null;
      form.text = value;
      return form;
    case "mtime":
    case "date_added":
      if (op === "within_days" || op === "older_than") {
        if (value === undefined || value === null) form.days = "";
        else if (typeof value === "number" || typeof value === "string") form.days = String(value);
        else return null;
      } else {
        if (!isNumber(value)) return null;
        form.date = localDay(value);
      }
      return form;
    case "size":
      if (op === "between") {
        if (!Array.isArray(value) || value.length < 2 || !isNumber(value[0]) || !isNumber(value[1])) return null;
        form.mb = toMbText(value[0]);
        form.mb2 = toMbText(value[1]);
      } else {
        if (!isNumber(value)) return null;
        form.mb = toMbText(value);
      }
      return form;
    case "favorite":
    case "untagged":
      // The form can only say "true"; a stored false means the opposite set and is kept as it is.
      return value === true ? form : null;
  }
}

export type Compiled = { ok: true; rules: CompiledRule[] } | { ok: false; error: string };

/** The conditions as rules, in order; the first incomplete one gives the error. */
export function compileRules(forms: readonly RuleForm[]): Compiled {
  const rules: CompiledRule[] = [];
  for (let i = 0; i < forms.length; i++) {
    const f = forms[i];
    const prefix = `第 ${i + 1} 条条件`;
    const fail = (text: string): Compiled => ({ ok: false, error: `${prefix}：${text}` });
    switch (f.field) {
      case "kind":
        if (f.kinds.length === 0) return fail("请至少选择一个类型");
        rules.push({ field: "kind", op: f.op, value: [...f.kinds] });
        break;
      case "tag": {
        const names = f.tagNames.filter((n) => n !== "");
        if (names.length === 0) return fail("请至少选择一个标签");
        rules.push({ field: "tag", op: f.op, value: names });
        break;
      }
      case "name": {
        const text = f.text.trim();
        if (text === "") return fail("请填写文件名关键词");
        rules.push({ field: "name", op: f.op, value: text });
        break;
      }
      case "mtime":
      case "date_added":
        if (f.op === "within_days" || f.op === "older_than") {
          // Made whole first, so 0.5 is no day at all rather than a rule for zero days.
          const days = Math.floor(f.days.trim() === "" ? NaN : Number(f.days));
          if (!Number.isFinite(days) || days < 1) return fail("请填写大于 0 的天数");
          rules.push({ field: f.field, op: f.op, value: days });
        } else {
          const t = localMidnight(f.date);
          if (t === null) return fail("请选择日期");
          rules.push({ field: f.field, op: f.op, value: t });
        }
        break;
      case "size": {
        const low = f.mb.trim() === "" ? NaN : Number(f.mb);
        if (!Number.isFinite(low) || low <= 0) return fail("请填写大于 0 的大小（MB）");
        if (f.op === "between") {
          const high = f.mb2.trim() === "" ? NaN : Number(f.mb2);
          if (!Number.isFinite(high) || high <= 0) return fail("请填写区间上限（MB）");
          if (high < low) return fail("大小区间的上限不能小于下限");
          rules.push({ field: "size", op: "between", value: [Math.round(low * MB), Math.round(high * MB)] });
        } else {
          rules.push({ field: "size", op: f.op, value: Math.round(low * MB) });
        }
        break;
      }
      case "favorite":
      case "untagged":
        rules.push({ field: f.field, op: "eq", value: true });
        break;
      default:
        return fail("暂不支持的条件");
    }
  }
  return { ok: true, rules };
}

export interface StoredRuleSet {
  match: "all" | "any";
  forms: RuleForm[];
  kept: StoredRule[];
  /** Members of the stored object the editor does not edit (such as "sort"), written back as they were. */
  others: Record<string, unknown>;
  error: string | null;
}

export const UNPARSABLE_RULES = "原有规则格式无法解析，保存会按当前条件覆盖";

/** A smart folder's stored rules_json split into what the forms show and what they keep. */
export function readRuleSet(rulesJson: string): StoredRuleSet {
  let parsed: unknown;
  try {
    parsed = JSON.parse(rulesJson);
  } catch {
    parsed = undefined;
  }
  if (!isObject(parsed)) return { match: "all", forms: [], kept: [], others: {}, error: UNPARSABLE_RULES };
  const forms: RuleForm[] = [];
  const kept: StoredRule[] = [];
  const members = Array.isArray(parsed.rules) ? parsed.rules : [];
  for (const rule of members) {
    const form = readRule(rule);
    if (form) forms.push(form);
    else kept.push(rule);
  }
  const others: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(parsed)) if (k !== "rules" && k !== "match" && k !== "enabled") others[k] = v;
  return { match: parsed.match === "any" ? "any" : "all", forms, kept, others, error: null };
}

/** The text saved as rules_json: rules, match and enabled in that order, then the members kept. */
export function writeRuleSet(
  rules: readonly CompiledRule[],
  kept: readonly StoredRule[],
  match: "all" | "any",
  enabled: boolean,
  others: Record<string, unknown> = {},
): string {
  return JSON.stringify({ rules: [...rules, ...kept], match, enabled, ...others });
}

function sizeText(bytes: unknown): string {
  if (!isNumber(bytes)) return String(bytes);
  if (bytes >= MB) return `${(bytes / MB).toFixed(1)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${bytes} B`;
}

const kindLabel = (k: unknown) => ruleKinds.find((r) => r.kind === k)?.label ?? String(k);
const list = (v: unknown) => (Array.isArray(v) ? v : [v]);

/** The one-line formula of a rule, for conditions and kept rules alike. */
export function ruleSummary(rule: StoredRule): string {
  if (!isObject(rule)) return "高级规则";
  const { field, op, value } = rule;
  switch (field) {
    case "kind":
      return `${op === "not_in" ? "不属于" : "属于"} ${list(value).map(kindLabel).join(" / ")}`;
    case "tag": {
      const word = op === "has_all" ? "同时含" : op === "has_none" ? "不含" : "含任一";
      return `${word} ${list(value).map(String).join(" / ")}`;
    }
    case "name":
      return `文件名 ${opLabel("name", String(op))}「${String(value)}」`;
    case "favorite":
      return "仅已收藏";
    case "untagged":
      return "未打任何标签";
    case "size":
      if (op === "between") {
        const [low, high] = Array.isArray(value) ? value : [value, value];
        return `大小 ${sizeText(low)} – ${sizeText(high)}`;
      }
      return `大小 ${op === "gt" ? "大于" : "小于"} ${sizeText(value)}`;
    case "mtime":
    case "date_added": {
      const word = field === "mtime" ? "修改" : "添加";
      if (op === "within_days") return `${word}于最近 ${String(value)} 天内`;
      if (op === "older_than") return `${word}于 ${String(value)} 天前`;
      return `${word}时间 ${op === "gt" ? "晚于" : "早于"} ${isNumber(value) ? localDay(value) : String(value)}`;
    }
    default:
      return field === undefined && op === undefined ? "高级规则" : `${String(field)} ${String(op)}`;
  }
}

/** What "添加条件" appends: a kind condition first, tag conditions after. */
export function nextRuleField(forms: readonly RuleForm[]): RuleField {
  return forms.length === 0 ? "kind" : "tag";
}

/** True when a rule group, or a group nested in it, has a tag rule naming `tagName`. */
function groupNamesTag(group: unknown, tagName: string): boolean {
  if (typeof group !== "object" || group === null) return false;
  const rules = (group as { rules?: unknown }).rules;
  if (!Array.isArray(rules)) return false;
  return rules.some((r) => {
    if (typeof r !== "object" || r === null) return false;
    if ("rules" in r) return groupNamesTag(r, tagName);
    const { field, value } = r as { field?: unknown; value?: unknown };
    if (field !== "tag") return false;
    return value === tagName || (Array.isArray(value) && value.includes(tagName));
  });
}

/** The smart folders whose rules name the tag, in their order. */
export function smartFoldersNamingTag<T extends { rules_json: string }>(folders: readonly T[], tagName: string): T[] {
  return folders.filter((f) => {
    try {
      return groupNamesTag(JSON.parse(f.rules_json), tagName);
    } catch {
      return false;
    }
  });
}
