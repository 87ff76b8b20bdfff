import { AlertDialog, Switch, TextField } from "@radix-ui/themes";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";

import { errorText, failureToast } from "../../platform/commands";
import { SKIP_EXIT_CONFIRM_KEY } from "../ExitConfirmDialog";
import { useI18n } from "../../models/preferences/I18nProvider";
import { useProxyStore } from "../../models/proxyStore";
import { getPreferenceStore } from "../../platform/store";
import { Section } from "./Section";
import { checkThresholds, formatMb } from "./thresholds";
import { ConfirmActions } from "../../ui/ConfirmActions";

const FULL_BODY_WARNING =
  "启用后将忽略大小阈值，超过阈值大小的请求 Body 或响应 Body 将被完整捕获。在大文件下载场景下，这可能会导致磁盘占用快速增长、性能下降或捕获敏感内容。";

function configuredThresholds() {
  const state = useProxyStore.getState();
  return { requestBytes: state.requestBodyThresholdBytes, responseBytes: state.responseBodyThresholdBytes };
}

function BodyCapture() {
  const requestBytes = useProxyStore((state) => state.requestBodyThresholdBytes);
  const responseBytes = useProxyStore((state) => state.responseBodyThresholdBytes);
  const fullBody = useProxyStore((state) => state.captureFullBodyEnabled);
  const [requestText, setRequestText] = useState(() => formatMb(requestBytes));
  const [responseText, setResponseText] = useState(() => formatMb(responseBytes));
  const [saving, setSaving] = useState(false);
  const [warning, setWarning] = useState(false);
  const busy = useRef(false);

  // The inputs follow the configuration whenever it changes (loaded, saved).
  useEffect(() => setRequestText(formatMb(requestBytes)), [requestBytes]);
  useEffect(() => setResponseText(formatMb(responseBytes)), [responseBytes]);

  const showConfigured = () => {
    const configured = configuredThresholds();
    setRequestText(formatMb(configured.requestBytes));
    setResponseText(formatMb(configured.responseBytes));
  };

  const save = async (nextRequest: number, nextResponse: number, full: boolean) => {
    busy.current = true;
    setSaving(true);
    try {
      const saved = await useProxyStore.getState().updateBodyCaptureStrategy(nextRequest, nextResponse, full);
      if (!saved) showConfigured();
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  const commit = async () => {
    if (busy.current) return;
    const check = checkThresholds(requestText, responseText, configuredThresholds());
    if (!check.ok) {
      toast.error(check.message);
      showConfigured();
      return;
    }
    if (!check.changed) {
      showConfigured();
      return;
    }
    await save(check.requestBytes, check.responseBytes, useProxyStore.getState().captureFullBodyEnabled);
  };

  const setFullBody = (full: boolean) => {
    if (busy.current) return;
    const configured = configuredThresholds();
    void save(configured.requestBytes, configured.responseBytes, full);
  };

  const input = (label: string, value: string, onChange: (text: string) => void) => (
    <TextField.Root
      className="settings-mb-input"
      type="number"
      min={1}
      max={1024}
      step={1}
      aria-label={label}
      value={value}
      disabled={saving}
      onChange={(event) => onChange(event.target.value)}
      onBlur={() => void commit()}
      onKeyDown={(event) => {
        if (event.key === "Enter") {
          event.preventDefault();
          void commit();
        }
      }}
    />
  );

  return (
    <>
      <Section title="Body 捕获策略" description="阈值单位为 MB,配置会持久化到代理配置文件。">
        <div className="settings-subsections">
          <Section
            title="请求 Body 最大捕获大小 (MB)"
            description="超过该大小的请求 Body 将仅记录 Headers 与元信息，不保存完整内容。"
            control={input("请求 Body 最大捕获大小 (MB)", requestText, setRequestText)}
          />
          <Section
            title="响应 Body 最大捕获大小 (MB)"
            description="超过该大小的响应 Body 将仅记录 Headers 与元信息，不保存完整内容。"
            control={input("响应 Body 最大捕获大小 (MB)", responseText, setResponseText)}
          />
        </div>
      </Section>
      <Section
        title="强制捕获完整 Body（高磁盘占用）"
        description="启用后将忽略大小阈值，完整捕获请求 / 响应 Body。"
        control={
          <Switch
            color="red"
            aria-label="强制捕获完整 Body（高磁盘占用）"
            checked={fullBody}
            disabled={saving}
            onCheckedChange={(checked) => {
              if (checked) setWarning(true);
              else setFullBody(false);
            }}
          />
        }
      />
      <AlertDialog.Root open={warning} onOpenChange={setWarning}>
        <AlertDialog.Content maxWidth="460px">
          <AlertDialog.Title>警告</AlertDialog.Title>
          <AlertDialog.Description size="2">{FULL_BODY_WARNING}</AlertDialog.Description>
          <ConfirmActions label="启用" onConfirm={() => setFullBody(true)} />
        </AlertDialog.Content>
      </AlertDialog.Root>
    </>
  );
}

function ExitConfirmation() {
  const { t } = useI18n();
  // Null until the stored value is read.
  const [skip, setSkip] = useState<boolean | null>(null);
  const [writing, setWriting] = useState(false);

  useEffect(() => {
    let alive = true;
    getPreferenceStore()
      .then((store) => store.get<unknown>(SKIP_EXIT_CONFIRM_KEY))
      .then(
        (value) => {
          if (alive) setSkip(value === true);
        },
        (error: unknown) => {
          console.error("Failed to read the exit setting:", error);
          if (alive) setSkip(false);
        },
      );
    return () => {
      alive = false;
    };
  }, []);

  const change = async (value: boolean) => {
    const before = skip;
    setSkip(value);
    setWriting(true);
    try {
      const store = await getPreferenceStore();
      await store.set(SKIP_EXIT_CONFIRM_KEY, value);
      await store.save();
    } catch (error) {
      console.error("Failed to save the exit setting:", error);
      failureToast("保存失败", errorText(error, "保存失败"));
      setSkip(before);
    } finally {
      setWriting(false);
    }
  };

  return (
    <Section
      title={t("settings.advanced.exitConfirm.title")}
      description={t("settings.advanced.exitConfirm.description")}
      control={
        <Switch
          aria-label={t("settings.advanced.exitConfirm.title")}
          checked={skip === true}
          disabled={skip === null || writing}
          onCheckedChange={(value) => void change(value)}
        />
      }
    />
  );
}

export function Advanced() {
  return (
    <div className="settings-tab" data-testid="settings-advanced">
      <BodyCapture />
      <ExitConfirmation />
    </div>
  );
}
