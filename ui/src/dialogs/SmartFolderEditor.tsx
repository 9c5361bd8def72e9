// The smart-folder editor: a name, an enabled switch and conditions joined by all or any, edited as
// forms, with a live estimate of the matches in the active library.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useShallow } from "zustand/react/shallow";
import { api } from "../api/client";
import type { TagRecord } from "../api/types";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { errorText } from "../lib/errors";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import { chosenTagChipStyle, safeColor, tagDotStyle } from "../lib/colors";
import {
  compileRules,
  fieldInfo,
  newRuleForm,
  nextRuleField,
  opLabel,
  readRuleSet,
  ruleFields,
  ruleKinds,
  ruleSummary,
  writeRuleSet,
  type RuleField,
  type RuleForm,
  type StoredRule,
} from "./smartRules";
import "./SmartFolderEditor.css";

const ESTIMATE_DELAY_MS = 220;

type Estimate =
  | { state: "idle"; hint: string }
  | { state: "loading" }
  | { state: "ok"; count: number; names: string[] }
  | { state: "err"; error: string };

type FormPatch = Partial<RuleForm> | ((form: RuleForm) => Partial<RuleForm>);

interface Draft {
  name: string;
  enabled: boolean;
  match: "all" | "any";
  forms: RuleForm[];
  kept: StoredRule[];
  others: Record<string, unknown>;
  error: string;
}

const selectEditor = (s: AppState) => ({
  sfModal: s.sfModal,
  tags: s.tags,
  lib: s.activeLibId,
});

/** The draft of a folder as the dialog opens on it. */
function openDraft(editingId: string | null, folders: AppState["smartFolders"]): Draft {
  const draft: Draft = { name: "", enabled: true, match: "all", forms: [], kept: [], others: {}, error: "" };
  const folder = editingId ? folders.find((f) => f.id === editingId) : undefined;
  if (folder) {
    draft.name = folder.name;
    draft.enabled = folder.enabled;
    const stored = readRuleSet(folder.rules_json);
    if (stored.error) draft.error = stored.error;
    else Object.assign(draft, { match: stored.match, forms: stored.forms, kept: stored.kept, others: stored.others });
  }
  if (draft.forms.length === 0) draft.forms = [newRuleForm("kind")];
  return draft;
}

/** What a change is measured against: everything the user can edit, without the row keys. */
const draftSignature = (d: Draft) =>
  JSON.stringify([d.name, d.enabled, d.match, d.forms.map(({ key: _key, ...rest }) => rest)]);

export function SmartFolderEditor() {
  const { sfModal, tags, lib } = useApp(useShallow(selectEditor));
  const [draft, setDraft] = useState<Draft | null>(null);
  const [estimate, setEstimate] = useState<Estimate>({ state: "idle", hint: "" });
  const [saving, setSaving] = useState(false);
  const opened = useRef("");
  const nameField = useRef<HTMLInputElement>(null);
  const estimateSeq = useRef(0);
  const savingNow = useRef(false);

  const open = sfModal.open;
  const editingId = sfModal.editingId;
  useEffect(() => {
    if (!open) {
      setDraft(null);
      return;
    }
    const d = openDraft(editingId, appStore.getState().smartFolders);
    opened.current = draftSignature(d);
    setDraft(d);
    setSaving(false);
    savingNow.current = false;
    const timer = setTimeout(() => nameField.current?.focus(), 30);
    return () => clearTimeout(timer);
  }, [open, editingId]);

  const forms = draft?.forms;
  const compiled = useMemo(() => (forms ? compileRules(forms) : null), [forms]);
  // The estimate's input as one text, so an edit that leaves the rules as they were sends nothing.
  let estimateInput = "";
  if (draft && compiled) {
    if (!compiled.ok) estimateInput = `!${compiled.error}`;
    else if (compiled.rules.length === 0 && draft.kept.length === 0) estimateInput = "!添加至少一条条件后，会在这里实时预估匹配数量";
    else estimateInput = JSON.stringify({ rules: [...compiled.rules, ...draft.kept], match: draft.match });
  }

  useEffect(() => {
    const seq = ++estimateSeq.current;
    if (!open || lib == null || estimateInput === "") return;
    if (estimateInput.startsWith("!")) {
      setEstimate({ state: "idle", hint: estimateInput.slice(1) });
      return;
    }
    setEstimate({ state: "loading" });
    const timer = setTimeout(() => {
      api
        .queryAssets(lib, JSON.parse(estimateInput))
        .then((assets) => {
          if (seq === estimateSeq.current) {
            setEstimate({ state: "ok", count: assets.length, names: assets.slice(0, 4).map((a) => a.name) });
          }
        })
        .catch((e) => {
          if (seq === estimateSeq.current) setEstimate({ state: "err", error: errorText(e, "查询失败") });
        });
    }, ESTIMATE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [open, lib, estimateInput]);

  if (!open || !draft) return null;

  const update = (patch: Partial<Draft>) => setDraft((d) => (d ? { ...d, ...patch } : d));
  const setForms = (fn: (forms: RuleForm[]) => RuleForm[]) => setDraft((d) => (d ? { ...d, forms: fn(d.forms) } : d));
  // A patch may be computed from the form as it is then, so two quick chip clicks both count.
  const changeForm = (key: string, patch: FormPatch) =>
    setForms((forms) => forms.map((f) => (f.key === key ? { ...f, ...(typeof patch === "function" ? patch(f) : patch) } : f)));
  const close = () => appStore.getState().closeSfModal();
  const closeFromMask = () => {
    if (draftSignature(draft) === opened.current) {
      close();
      return;
    }
    appStore.getState().askConfirm({
      title: "放弃未保存的修改",
      body: "智能文件夹的修改还没有保存，关闭后会丢失。",
      detail: "选择「放弃修改」关闭编辑器；取消则回到编辑。",
      confirmLabel: "放弃修改",
      danger: true,
      onConfirm: close,
    });
  };

  const save = async () => {
    const name = draft.name.trim();
    if (name === "") {
      update({ error: "请先给智能文件夹起个名字" });
      nameField.current?.focus();
      return;
    }
    if (draft.forms.length === 0 && draft.kept.length === 0) {
      update({ error: "至少添加一条条件（例如：类型、标签、日期、大小）" });
      return;
    }
    if (!compiled || !compiled.ok) {
      update({ error: compiled && !compiled.ok ? compiled.error : "" });
      return;
    }
    // A second click before the first answer would save twice (and make two new folders).
    if (savingNow.current) return;
    savingNow.current = true;
    update({ error: "" });
    setSaving(true);
    const text = writeRuleSet(compiled.rules, draft.kept, draft.match, draft.enabled, draft.others);
    const s = appStore.getState();
    const saved = await s.saveSmartFolder(editingId, name, text, draft.enabled);
    savingNow.current = false;
    setSaving(false);
    if (!saved) return;
    close();
    await s.setFilter({ type: "smart", smartId: saved.id });
    let toast: string;
    if (!draft.enabled) toast = `已保存「${saved.name}」，规则当前为停用状态，可随时在侧栏启用`;
    else if (estimate.state === "ok") toast = `已保存并实时生效：智能文件夹「${saved.name}」匹配 ${estimate.count} 个素材`;
    else toast = `已保存并实时生效：智能文件夹「${saved.name}」`;
    appStore.getState().showToast(toast);
  };

  const tagNames = tags.map((t) => t.name);
  const tagByName = new Map(tags.map((t) => [t.name, t]));
  const joiner = draft.match === "any" ? " 或 " : " 且 ";
  const formula =
    compiled && compiled.ok && compiled.rules.length + draft.kept.length > 0
      ? [...compiled.rules, ...draft.kept].map(ruleSummary).join(joiner)
      : "尚未形成完整规则";

  return (
    <Dialog
      className="sf-modal"
      title={editingId ? "编辑智能文件夹" : "新建智能文件夹"}
      subtitle="可视化组合规则 · 保存后立即生效 · 源文件只读"
      icon="sparkle"
      onClose={close}
      onMaskPress={closeFromMask}
      foot={
        <>
          <div className="fd-foot-note sf-foot-note">保存后立即重算当前智能文件夹；停用后可在侧栏随时重新启用。</div>
          <button type="button" className="btn ghost" onClick={close}>
            取消
          </button>
          <button type="button" className="btn primary" disabled={saving} onClick={() => void save()}>
            {saving ? "保存中…" : "保存并生效"}
          </button>
        </>
      }
    >
      <div className="sf-top">
        <label className="field sf-name">
          名称
          <input
            ref={nameField}
            aria-label="智能文件夹名称"
            placeholder="例如：近期交付素材"
            value={draft.name}
            onChange={(e) => update({ name: e.target.value })}
          />
        </label>
        <button
          type="button"
          role="switch"
          aria-checked={draft.enabled}
          className={draft.enabled ? "sf-switch on" : "sf-switch"}
          title={draft.enabled ? "点击停用规则" : "点击启用规则"}
          onClick={() => update({ enabled: !draft.enabled })}
        >
          <span className="sf-switch-track">
            <span className="sf-switch-knob" />
          </span>
          <span className="sf-switch-texts">
            <span className="sf-switch-title">{draft.enabled ? "规则已启用" : "规则已停用"}</span>
            <span className="sf-switch-sub">{draft.enabled ? "保存后实时参与筛选" : "保留配置但不参与筛选"}</span>
          </span>
        </button>
      </div>

      <div className="sf-combo">
        <div className="sf-combo-texts">
          <span className="sf-combo-title">条件组合</span>
          <span className="sf-combo-count tnum">{draft.forms.length} 条条件</span>
        </div>
        <div className="seg sf-match" role="radiogroup" aria-label="条件组合方式">
          <button
            type="button"
            role="radio"
            aria-checked={draft.match === "all"}
            className={draft.match === "all" ? "on" : ""}
            onClick={() => update({ match: "all" })}
          >
            全部满足 <em>AND</em>
          </button>
          <button
            type="button"
            role="radio"
            aria-checked={draft.match === "any"}
            className={draft.match === "any" ? "on" : ""}
            onClick={() => update({ match: "any" })}
          >
            任一满足 <em>OR</em>
          </button>
        </div>
      </div>

      <div className="rule-list">
        {draft.forms.map((form, i) => (
          <RuleRow
            key={form.key}
            form={form}
            index={i + 1}
            tagNames={tagNames}
            tagByName={tagByName}
            onChange={(patch) => changeForm(form.key, patch)}
            onField={(field) => setForms((forms) => forms.map((f) => (f.key === form.key ? newRuleForm(field, f.key) : f)))}
            onDelete={() =>
              setDraft((d) => (d ? { ...d, forms: d.forms.filter((f) => f.key !== form.key), error: "" } : d))
            }
          />
        ))}
      </div>

      <div className="sf-add-row">
        <button
          type="button"
          className="btn ghost rule-add"
          onClick={() => setForms((forms) => [...forms, newRuleForm(nextRuleField(forms))])}
        >
          <Icon name="plus" size={14} />
          添加条件
        </button>
        <span className="modal-note">类型 / 标签 / 文件名 / 日期 / 大小 / 收藏 / 未打标签</span>
      </div>

      {draft.kept.length > 0 && (
        <div className="sf-kept">另有 {draft.kept.length} 条原有高级规则会原样保留，不在此处可视化编辑。</div>
      )}

      <div className={estimate.state === "ok" ? "sf-preview ok" : "sf-preview"}>
        <div className="sf-preview-main">
          <div className="sf-preview-label">实时匹配预估</div>
          <div className="sf-preview-value">
            {estimate.state === "ok" && (
              <>
                <b className="tnum">{estimate.count}</b> 个素材
              </>
            )}
            {estimate.state === "loading" && "正在按规则匹配…"}
            {estimate.state === "err" && `预估失败：${estimate.error}`}
            {estimate.state === "idle" && <span className="sf-preview-hint">{estimate.hint}</span>}
          </div>
        </div>
        {estimate.state === "ok" && estimate.names.length > 0 ? (
          <div className="sf-preview-side">
            <span className="sf-preview-label">命中示例</span>
            <div className="sf-hits">
              {estimate.names.map((n, i) => (
                <span key={i} className="sf-hit ellipsis" title={n}>
                  {n}
                </span>
              ))}
              {estimate.count > estimate.names.length && (
                <span className="sf-hit more tnum">+{estimate.count - estimate.names.length}</span>
              )}
            </div>
          </div>
        ) : (
          <div className="sf-preview-formula">{formula}</div>
        )}
      </div>

      {draft.error && (
        <div className="sf-err modal-err" role="alert">
          {draft.error}
        </div>
      )}
    </Dialog>
  );
}

function RuleRow(props: {
  form: RuleForm;
  index: number;
  tagNames: string[];
  tagByName: Map<string, TagRecord>;
  onChange: (patch: FormPatch) => void;
  onField: (field: RuleField) => void;
  onDelete: () => void;
}) {
  const { form, index: i } = props;
  const info = fieldInfo(form.field)!;
  const toggle = (list: string[], item: string) => (list.includes(item) ? list.filter((x) => x !== item) : [...list, item]);
  const dayOps = form.op === "within_days" || form.op === "older_than";

  let body: ReactNode = null;
  switch (form.field) {
    case "kind":
      body = (
        <div className="chip-row">
          {ruleKinds.map((k) => {
            const on = form.kinds.includes(k.kind);
            return (
              <button
                key={k.kind}
                type="button"
                className={on ? "chip on" : "chip"}
                aria-pressed={on}
                onClick={() => props.onChange((f) => ({ kinds: toggle(f.kinds, k.kind) }))}
              >
                {on && <Icon name="check" size={12} />}
                {k.label}
              </button>
            );
          })}
        </div>
      );
      break;
    case "tag": {
      const names = [...props.tagNames];
      for (const n of form.tagNames) if (!names.includes(n)) names.push(n);
      const gone = form.tagNames.filter((n) => !props.tagByName.has(n));
      body =
        names.length === 0 ? (
          <div className="rule-hint">还没有标签。先在素材库为素材打标签，再回来配置。</div>
        ) : (
          <>
            <div className="chip-row">
              {names.map((n) => {
                const on = form.tagNames.includes(n);
                const color = props.tagByName.get(n)?.color;
                const style = on ? chosenTagChipStyle(color) : undefined;
                return (
                  <button
                    key={n}
                    type="button"
                    className={on ? (safeColor(color) ? "chip on tinted" : "chip on") : "chip"}
                    style={style}
                    aria-pressed={on}
                    onClick={() => props.onChange((f) => ({ tagNames: toggle(f.tagNames, n) }))}
                  >
                    <span className="tag-dot" style={tagDotStyle(color)} />
                    {n}
                    {on && <Icon name="check" size={12} />}
                  </button>
                );
              })}
            </div>
            {gone.length > 0 && (
              <div className="rule-hint warn">含已不存在的标签：{gone.join("、")}（保存后不会命中素材）</div>
            )}
          </>
        );
      break;
    }
    case "name":
      body = (
        <input
          className="rule-input wide"
          placeholder="输入文件名关键词，例如：海报、会议、2026"
          aria-label={`第 ${i} 条条件关键词`}
          value={form.text}
          onChange={(e) => props.onChange({ text: e.target.value })}
        />
      );
      break;
    case "mtime":
    case "date_added":
      body = dayOps ? (
        <div className="rule-inline">
          <input
            className="rule-input num"
            type="number"
            min={1}
            step={1}
            placeholder="7"
            aria-label={`第 ${i} 条条件天数`}
            value={form.days}
            onChange={(e) => props.onChange({ days: e.target.value })}
          />
          <span className="rule-unit">天</span>
          <span className="rule-hint">
            {form.op === "within_days" ? "以当前时间为终点，向前计算 N×24 小时" : "早于 N×24 小时之前（不含最近 N 天）"}
          </span>
        </div>
      ) : (
        <div className="rule-inline">
          <input
            className="rule-input date"
            type="date"
            aria-label={`第 ${i} 条条件日期`}
            value={form.date}
            onChange={(e) => props.onChange({ date: e.target.value })}
          />
          <span className="rule-hint">按本地时区当天 00:00 计算</span>
        </div>
      );
      break;
    case "size":
      body = (
        <div className="rule-inline">
          <input
            className="rule-input num"
            type="number"
            min={0}
            step={0.01}
            placeholder={form.op === "between" ? "下限，如 1" : "如 10"}
            aria-label={`第 ${i} 条条件大小`}
            value={form.mb}
            onChange={(e) => props.onChange({ mb: e.target.value })}
          />
          {form.op === "between" && (
            <>
              <span className="rule-unit">至</span>
              <input
                className="rule-input num"
                type="number"
                min={0}
                step={0.01}
                placeholder="上限，如 50"
                aria-label={`第 ${i} 条条件大小上限`}
                value={form.mb2}
                onChange={(e) => props.onChange({ mb2: e.target.value })}
              />
            </>
          )}
          <span className="rule-unit">MB</span>
          <span className="rule-hint">
            {form.op === "between" ? "包含边界值" : form.op === "gt" ? "文件大小严格大于该值" : "文件大小严格小于该值"}
          </span>
        </div>
      );
      break;
    case "favorite":
      body = <div className="rule-hint">只保留已收藏的素材（在详情面板点星标即可收藏）</div>;
      break;
    case "untagged":
      body = <div className="rule-hint">只保留没有打任何标签的素材</div>;
      break;
  }

  return (
    <div className="rule-row">
      <span className="rule-no tnum">{String(i).padStart(2, "0")}</span>
      <div className="rule-card">
        <div className="rule-head">
          <label className="rule-select">
            <span>字段</span>
            <select
              aria-label={`第 ${i} 条条件字段`}
              value={form.field}
              onChange={(e) => props.onField(e.target.value as RuleField)}
            >
              {ruleFields.map((f) => (
                <option key={f.field} value={f.field}>
                  {f.label}
                </option>
              ))}
            </select>
          </label>
          <label className="rule-select">
            <span>判断</span>
            <select
              aria-label={`第 ${i} 条条件判断方式`}
              value={form.op}
              onChange={(e) => props.onChange({ op: e.target.value })}
            >
              {info.ops.map((o) => (
                <option key={o.op} value={o.op}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
          <span className="rule-summary ellipsis" title="条件摘要">
            {opLabel(form.field, form.op)}
          </span>
          <button
            type="button"
            className="btn ghost icon-only sm rule-del"
            title="删除这条条件"
            aria-label={`删除第 ${i} 条条件`}
            onClick={props.onDelete}
          >
            <Icon name="trash" size={14} />
          </button>
        </div>
        <div className="rule-body">{body}</div>
      </div>
    </div>
  );
}
