// The editor of one forward rule: a working copy kept in local storage until
// it is saved, validated before anything is sent, saved through the store.
import { AlertDialog, Flex, Text } from "@radix-ui/themes";
import { toast } from "sonner";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { checkDnsActions, normalizeDnsActions } from "../model";
import type { Rule } from "../model";
import { RULE_EDITOR_FOCUS_EVENT, matchSummary } from "../ruleSummary";
import { notify, useRulesStore } from "../rulesStore";
import { MULTIPLE_RESOLVE, normalizePipeline } from "./model/actions";
import { changedKeys, isDirty, readDraft, removeDraft, withStoredSecrets, writeDraft } from "./model/saving";
import { readPatternRefusal } from "./model/refusals";
import type { FieldRefusal } from "./model/refusals";
import { validateRuleDraft } from "./model/validation";
import { FieldRefusalContext } from "./fieldRefusal";
import { MatcherEditor } from "./MatcherEditor";
import { PipelineEditor } from "./PipelineEditor";
import { ProblemList, RuleEditorHeader } from "./RuleEditorHeader";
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

// Focus requests from the rule chips: the shown rule's target is scrolled to
// and flashed at once, another rule's once that rule is shown.
function useFocusRequests(workingId: string | undefined) {
  const pendingFocus = useRef<{ ruleId: string; targetId: string } | null>(null);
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
      if (workingId === detail.ruleId) focusTarget(detail.targetId);
      else pendingFocus.current = { ruleId: detail.ruleId, targetId: detail.targetId };
    };
    window.addEventListener(RULE_EDITOR_FOCUS_EVENT, onFocus);
    return () => window.removeEventListener(RULE_EDITOR_FOCUS_EVENT, onFocus);
  }, [workingId, focusTarget]);

  useEffect(() => {
    const pending = pendingFocus.current;
    if (!pending || pending.ruleId !== workingId) return;
    pendingFocus.current = null;
    const timer = window.setTimeout(() => focusTarget(pending.targetId), 120);
    return () => window.clearTimeout(timer);
  }, [workingId, focusTarget]);
}

// What the editor shows while no rule is chosen.
function NoRuleShown() {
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

// The confirmations of saving a rule without conditions and of deleting the rule.
function ConfirmDialogs({
  ruleId,
  confirmGlobal,
  setConfirmGlobal,
  deleting,
  setDeleting,
  onSave,
  onRemove,
}: {
  ruleId: string;
  confirmGlobal: boolean;
  setConfirmGlobal: (open: boolean) => void;
  deleting: boolean;
  setDeleting: (open: boolean) => void;
  onSave: () => void;
  onRemove: () => void;
}) {
  return (
    <>
      <AlertDialog.Root open={confirmGlobal} onOpenChange={setConfirmGlobal}>
        <AlertDialog.Content maxWidth="440px">
          <AlertDialog.Title>全局配置确认</AlertDialog.Title>
          <AlertDialog.Description size="2">
            该配置未设置任何匹配条件，保存后将应用于所有请求。确定要继续保存吗？
          </AlertDialog.Description>
          <ConfirmActions label="确认保存" onConfirm={onSave} danger={false} />
        </AlertDialog.Content>
      </AlertDialog.Root>
      <AlertDialog.Root open={deleting} onOpenChange={setDeleting}>
        <AlertDialog.Content maxWidth="420px">
          <AlertDialog.Title>删除规则</AlertDialog.Title>
          <AlertDialog.Description size="2">{`确定要删除规则 "${ruleId}" 吗？此操作无法撤销。`}</AlertDialog.Description>
          <ConfirmActions label="删除" onConfirm={onRemove} />
        </AlertDialog.Content>
      </AlertDialog.Root>
    </>
  );
}

// The rules' ids in one text, the same whatever their order.
function idsKey(rules: readonly Rule[]): string {
  return rules
    .map((rule) => rule.id)
    .sort()
    .join("\n");
}

export function RuleEditor({ ruleId }: { ruleId: string | null }) {
  const rule = useRulesStore((state) => state.rules.find((item) => item.id === ruleId) ?? null);
  const unsaved = useRulesStore((state) => ruleId !== null && state.unsaved.includes(ruleId));
  // The checks need only which ids are taken: a reorder of a long list does
  // not draw the editor again.
  const takenIds = useRulesStore((state) => idsKey(state.rules));
  const [working, setWorking] = useState<Working | null>(null);
  const [confirmGlobal, setConfirmGlobal] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [refusal, setRefusal] = useState<FieldRefusal | null>(null);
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
    setRefusal(null);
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

  useFocusRequests(working?.id);

  const draft = working && rule && working.id === rule.id ? working.draft : null;
  const problems = useMemo(
    () => (draft ? validateRuleDraft(draft, useRulesStore.getState().rules) : []),
    [draft, takenIds],
  );

  if (!rule || !draft) return <NoRuleShown />;

  const builtin = rule.builtin === true;
  // A rule not stored yet has everything to save.
  const dirty = unsaved || isDirty(draft, rule);

  // A copy that no longer differs from the stored rule is not kept.
  const edit = (next: Rule) => {
    setWorking((w) => (w ? { ...w, draft: next } : w));
    setRefusal(null);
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
    // A pattern the proxy cannot compile is shown at its field.
    const refused = useRulesStore.getState().ruleRefusal;
    if (!ok && refused?.id === rule.id) setRefusal(readPatternRefusal(refused.text, normalised));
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
      <RuleEditorHeader
        rule={rule}
        draft={draft}
        dirty={dirty}
        saving={saving}
        onEdit={edit}
        onEnabled={(on) => void setEnabled(on)}
        onDelete={() => setDeleting(true)}
        onSave={() => void save(false)}
      />
      {problems.length > 0 && !builtin && <ProblemList problems={problems} />}
      <div className="rule-editor-body">
        <FieldRefusalContext.Provider value={refusal}>
          <MatcherEditor rule={draft} readOnly={builtin} onChange={edit} />
          <PipelineEditor
            actions={draft.actions}
            match={draft.match}
            readOnly={builtin}
            resolveNote={working?.resolveNote ?? null}
            onChange={(actions) => edit({ ...draft, actions })}
          />
        </FieldRefusalContext.Provider>
      </div>
      <ConfirmDialogs
        ruleId={rule.id}
        confirmGlobal={confirmGlobal}
        setConfirmGlobal={setConfirmGlobal}
        deleting={deleting}
        setDeleting={setDeleting}
        onSave={() => void save(true)}
        onRemove={() => void remove()}
      />
    </div>
  );
}
