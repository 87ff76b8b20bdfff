// The editor of one forward rule: a working copy kept in local storage until
// it is saved, validated before anything is sent, saved through the store.
import { AlertDialog, Button, Callout, Flex, IconButton, Switch, Text, TextField } from "@radix-ui/themes";
import { ArrowLeftIcon, TrashIcon } from "@radix-ui/react-icons";
import { toast } from "sonner";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { checkDnsActions, normalizeDnsActions } from "../model";
import type { Rule } from "../model";
import { RULE_EDITOR_FOCUS_EVENT, matchSummary } from "../ruleSummary";
import { notify, useRulesStore } from "../rulesStore";
import { MULTIPLE_RESOLVE, normalizePipeline } from "./model/actions";
import { changedKeys, isDirty, readDraft, removeDraft, withStoredSecrets, writeDraft } from "./model/saving";
import { validateRuleDraft } from "./model/validation";
import { MatcherEditor } from "./MatcherEditor";
import { PipelineEditor } from "./PipelineEditor";
import "./ruleEditor.css";
import { ConfirmActions } from "../../ui/ConfirmActions";

interface Working {
  id: string;
  draft: Rule;
  resolveNote: string | null;
}

// The working copy of a rule: the stored copy from local storage when one
// is there, else a deep copy; only the last Resolve action kept.
function openWorking(rule: Rule): { working: Working; restored: boolean } {
  const kept = readDraft(rule.id);
  // `enabled` is applied at once, so the stored rule's holds.
  const restored = kept ? { ...withStoredSecrets(kept, rule), enabled: rule.enabled } : null;
  const differs = restored !== null && isDirty(restored, rule);
  if (restored !== null && !differs) removeDraft(rule.id);
  const base = differs ? restored : structuredClone(rule);
  const { actions, droppedResolve } = normalizePipeline(base.actions);
  return {
    working: {
      id: rule.id,
      draft: { ...base, id: rule.id, actions },
      resolveNote: droppedResolve ? MULTIPLE_RESOLVE : null,
    },
    restored: differs,
  };
}

function DescriptionField({ value, onCommit }: { value: string; onCommit: (value: string) => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  if (!editing) {
    return (
      <button type="button" className="rule-description" onClick={() => setEditing(true)} aria-label="规则描述">
        {value.trim() ? value : <span className="placeholder">点击添加描述...</span>}
      </button>
    );
  }
  const done = () => {
    setEditing(false);
    if (text !== value) onCommit(text);
  };
  return (
    <TextField.Root
      autoFocus
      size="2"
      aria-label="规则描述"
      placeholder="输入规则描述..."
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={done}
      onKeyDown={(e) => {
        if (e.key === "Enter") done();
        if (e.key === "Escape") {
          setText(value);
          setEditing(false);
        }
      }}
    />
  );
}

export function RuleEditor({ ruleId }: { ruleId: string | null }) {
  const rule = useRulesStore((state) => state.rules.find((item) => item.id === ruleId) ?? null);
  const rules = useRulesStore((state) => state.rules);
  const [working, setWorking] = useState<Working | null>(null);
  const [confirmGlobal, setConfirmGlobal] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [saving, setSaving] = useState(false);
  const pendingFocus = useRef<{ ruleId: string; targetId: string } | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const hasRule = rule !== null;

  // A new selection opens its working copy.
  useEffect(() => {
    if (!hasRule || ruleId === null) {
      setWorking(null);
      return;
    }
    const current = useRulesStore.getState().rules.find((item) => item.id === ruleId);
    if (!current) return;
    const { working: next, restored } = openWorking(current);
    setWorking(next);
    if (restored) toast.info("已恢复未保存的草稿", { ...notify.options(), description: "点击保存以应用更改" });
  }, [ruleId, hasRule]);

  // The stored `enabled` is followed; the rest of the working copy stays.
  const storedEnabled = rule?.enabled;
  useEffect(() => {
    if (storedEnabled === undefined) return;
    setWorking((w) =>
      w && w.draft.enabled !== storedEnabled ? { ...w, draft: { ...w.draft, enabled: storedEnabled } } : w,
    );
  }, [storedEnabled]);

  const focusTarget = useCallback((targetId: string) => {
    const element = document.getElementById(targetId);
    if (!element) return;
    element.scrollIntoView({ block: "start" });
    element.classList.add("editor-focus-flash");
    window.setTimeout(() => element.classList.remove("editor-focus-flash"), 1600);
  }, []);

  useEffect(() => {
    const onFocus = (event: Event) => {
      const detail = (event as CustomEvent<{ ruleId?: string; targetId?: string }>).detail;
      if (!detail?.ruleId || !detail.targetId) return;
      if (working && working.id === detail.ruleId) focusTarget(detail.targetId);
      else pendingFocus.current = { ruleId: detail.ruleId, targetId: detail.targetId };
    };
    window.addEventListener(RULE_EDITOR_FOCUS_EVENT, onFocus);
    return () => window.removeEventListener(RULE_EDITOR_FOCUS_EVENT, onFocus);
  }, [working, focusTarget]);

  const workingId = working?.id;
  useEffect(() => {
    const pending = pendingFocus.current;
    if (!pending || pending.ruleId !== workingId) return;
    pendingFocus.current = null;
    const timer = window.setTimeout(() => focusTarget(pending.targetId), 120);
    return () => window.clearTimeout(timer);
  }, [workingId, focusTarget]);

  const draft = working && rule && working.id === rule.id ? working.draft : null;
  const problems = useMemo(() => (draft ? validateRuleDraft(draft, rules) : []), [draft, rules]);

  if (!rule || !draft) {
    return (
      <Flex
        direction="column"
        align="center"
        justify="center"
        gap="1"
        p="6"
        data-testid="rule-editor"
        className="rule-editor-empty"
      >
        <Text size="3" weight="bold">
          选择一条规则进行编辑
        </Text>
        <Text size="2" color="gray">
          从左侧列表中选择规则，或创建新规则
        </Text>
      </Flex>
    );
  }

  const builtin = rule.builtin === true;
  const dirty = isDirty(draft, rule);

  // A copy that no longer differs from the stored rule is not kept.
  const edit = (next: Rule) => {
    setWorking((w) => (w ? { ...w, draft: next } : w));
    if (isDirty(next, rule)) writeDraft(rule.id, next);
    else removeDraft(rule.id);
  };

  const setEnabled = async (enabled: boolean) => {
    edit({ ...draft, enabled });
    const ok = await useRulesStore.getState().setRuleEnabled(rule.id, enabled);
    if (!ok) setWorking((w) => (w && w.id === rule.id ? { ...w, draft: { ...w.draft, enabled: !enabled } } : w));
  };

  const save = async (confirmed: boolean) => {
    if (!confirmed && matchSummary(draft) === "") {
      setConfirmGlobal(true);
      return;
    }
    const messages = validateRuleDraft(draft, useRulesStore.getState().rules);
    if (messages.length > 0) {
      notify.error("规则配置无效", messages[0]);
      return;
    }
    const normalised = { ...draft, actions: normalizeDnsActions(draft.actions) };
    const dnsProblem = checkDnsActions(normalised.actions);
    if (dnsProblem !== null) {
      notify.error("DNS 规则配置无效", dnsProblem);
      return;
    }
    const stored = useRulesStore.getState().rules.find((item) => item.id === rule.id);
    if (!stored) {
      notify.error("更新规则失败");
      return;
    }
    setSaving(true);
    const ok = await useRulesStore.getState().updateRule(rule.id, changedKeys(normalised, stored));
    setSaving(false);
    if (ok) {
      removeDraft(rule.id);
      notify.success("配置已生效", `规则 "${rule.id}" 已保存`);
    }
  };

  const remove = async () => {
    setDeleting(false);
    if (await useRulesStore.getState().deleteRule(rule.id)) {
      removeDraft(rule.id);
      notify.success("规则已删除");
    }
  };

  return (
    <div
      ref={rootRef}
      className={builtin ? "rule-editor builtin" : "rule-editor"}
      data-testid="rule-editor"
      data-rule-id={rule.id}
    >
      <Flex align="center" gap="2" className="rule-editor-header">
        <IconButton
          size="1"
          variant="ghost"
          aria-label="返回"
          onClick={() => useRulesStore.getState().selectRule(null)}
        >
          <ArrowLeftIcon />
        </IconButton>
        <Flex direction="column" style={{ flex: 1, minWidth: 0 }}>
          {builtin ? (
            <Text size="3" weight="bold">
              {draft.description || rule.id}
            </Text>
          ) : (
            <DescriptionField value={draft.description} onCommit={(description) => edit({ ...draft, description })} />
          )}
          <Text size="1" color="gray">
            {rule.id}
          </Text>
        </Flex>
        {!builtin && (
          <Flex align="center" gap="3">
            <Text as="label" size="1">
              <Flex gap="1" align="center">
                <Switch
                  size="1"
                  checked={draft.enabled}
                  aria-label="启用"
                  onCheckedChange={(on) => void setEnabled(on)}
                />
                启用
              </Flex>
            </Text>
            <Text as="label" size="1">
              <Flex gap="1" align="center">
                <Switch
                  size="1"
                  checked={draft.stopAfterMatched ?? false}
                  aria-label="命中后停止"
                  onCheckedChange={(stopAfterMatched) => edit({ ...draft, stopAfterMatched })}
                />
                命中后停止
              </Flex>
            </Text>
            <Button size="1" variant="soft" color="red" onClick={() => setDeleting(true)}>
              <TrashIcon />
              删除
            </Button>
            <Button size="1" disabled={saving} onClick={() => void save(false)} data-dirty={dirty ? "true" : undefined}>
              保存
              {dirty && <span className="dirty-marker" aria-label="有未保存的更改" />}
            </Button>
          </Flex>
        )}
      </Flex>
      {problems.length > 0 && !builtin && (
        <Callout.Root color="red" size="1" className="rule-editor-problems" role="alert">
          <Callout.Text>
            <Text weight="bold">{`规则配置存在 ${problems.length} 处输入问题`}</Text>
          </Callout.Text>
          {problems.slice(0, 3).map((message) => (
            <Callout.Text key={message}>{message}</Callout.Text>
          ))}
          {problems.length > 3 && (
            <Callout.Text>{`还有 ${problems.length - 3} 处问题，请先修正后再保存。`}</Callout.Text>
          )}
        </Callout.Root>
      )}
      <div className="rule-editor-body">
        <MatcherEditor rule={draft} readOnly={builtin} onChange={edit} />
        <PipelineEditor
          actions={draft.actions}
          match={draft.match}
          readOnly={builtin}
          resolveNote={working?.resolveNote ?? null}
          onChange={(actions) => edit({ ...draft, actions })}
        />
      </div>
      <AlertDialog.Root open={confirmGlobal} onOpenChange={setConfirmGlobal}>
        <AlertDialog.Content maxWidth="440px">
          <AlertDialog.Title>全局配置确认</AlertDialog.Title>
          <AlertDialog.Description size="2">
            该配置未设置任何匹配条件，保存后将应用于所有请求。确定要继续保存吗？
          </AlertDialog.Description>
          <ConfirmActions label="确认保存" onConfirm={() => void save(true)} danger={false} />
        </AlertDialog.Content>
      </AlertDialog.Root>
      <AlertDialog.Root open={deleting} onOpenChange={setDeleting}>
        <AlertDialog.Content maxWidth="420px">
          <AlertDialog.Title>删除规则</AlertDialog.Title>
          <AlertDialog.Description size="2">{`确定要删除规则 "${rule.id}" 吗？此操作无法撤销。`}</AlertDialog.Description>
          <ConfirmActions label="删除" onConfirm={() => void remove()} />
        </AlertDialog.Content>
      </AlertDialog.Root>
    </div>
  );
}
