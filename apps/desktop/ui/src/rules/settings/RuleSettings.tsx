import { Button, Card, Flex, Grid, IconButton, Switch, Text } from "@radix-ui/themes";
import { CheckIcon, CopyIcon, DownloadIcon, UploadIcon } from "@radix-ui/react-icons";
import { useEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";

import { copyText } from "../../ui/clipboard";
import { notify, useRulesStore } from "../rulesStore";
import {
  EXPORT_FILE_NAME,
  ImportError,
  PARSE_FAILED,
  configPreview,
  configStats,
  exportText,
  parseRulesDocument,
} from "./configFile";

function download(text: string, name: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}

// Logging, and the whole rule configuration out to a file and back.
export function RuleSettings() {
  const enableLogging = useRulesStore((state) => state.settings.enableLogging);
  const rules = useRulesStore((state) => state.rules);
  const dnsConfigs = useRulesStore((state) => state.dnsConfigs);
  const rateLimits = useRulesStore((state) => state.rateLimits);
  const [importing, setImporting] = useState(false);
  const [copied, setCopied] = useState(false);
  const fileRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const store = useRulesStore.getState();
    void store.loadSettings();
    void store.loadDnsConfigs();
    void store.loadRateLimits();
    if (!store.loaded) void store.loadRules();
  }, []);
  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), 2000);
    return () => window.clearTimeout(timer);
  }, [copied]);

  const document_ = useMemo(
    () => ({ version: "1.0", rules, dnsConfigs, rateLimits, settings: { enableLogging } }),
    [rules, dnsConfigs, rateLimits, enableLogging],
  );
  const preview = useMemo(() => JSON.stringify(configPreview(document_), null, 2), [document_]);
  const stats = configStats(document_);

  const onExport = () => {
    download(exportText(useRulesStore.getState().exportConfig()), EXPORT_FILE_NAME);
    notify.success("配置已导出");
  };

  const onFile = async (file: File) => {
    setImporting(true);
    try {
      const doc = parseRulesDocument(await file.text());
      if (await useRulesStore.getState().importConfig(doc))
        notify.success("配置已导入", `已导入 ${doc.rules.length} 条规则`);
    } catch (error) {
      const message = error instanceof ImportError || error instanceof Error ? error.message : "";
      toast.error("导入失败", { ...notify.options(), description: message || PARSE_FAILED });
    } finally {
      setImporting(false);
    }
  };

  const onCopy = async () => {
    try {
      await copyText(exportText(useRulesStore.getState().exportConfig()));
      setCopied(true);
      notify.success("已复制到剪贴板");
    } catch (error) {
      console.error("复制失败", error);
      notify.error("复制失败");
    }
  };

  return (
    <Flex direction="column" gap="4" className="rules-panel" data-testid="rule-settings">
      <Flex direction="column">
        <Text size="4" weight="bold">
          设置
        </Text>
        <Text size="2" color="gray">
          全局配置和导入导出
        </Text>
      </Flex>
      <Card>
        <Flex justify="between" align="center">
          <Flex direction="column">
            <Text size="2" weight="medium">
              启用日志记录
            </Text>
            <Text size="1" color="gray">
              记录规则匹配和动作执行过程
            </Text>
          </Flex>
          <Switch
            checked={enableLogging}
            aria-label="启用日志记录"
            onCheckedChange={(next) => void useRulesStore.getState().setLogging(next)}
          />
        </Flex>
      </Card>
      <Flex gap="3">
        <Button variant="soft" onClick={onExport}>
          <DownloadIcon />
          导出配置
        </Button>
        <Button variant="soft" disabled={importing} onClick={() => fileRef.current?.click()}>
          <UploadIcon />
          导入配置
        </Button>
        <input
          ref={fileRef}
          type="file"
          accept=".json"
          hidden
          data-testid="rules-import-file"
          onChange={(event) => {
            const file = event.currentTarget.files?.[0];
            // Reset at once, so choosing the same file again imports again.
            event.currentTarget.value = "";
            if (file) void onFile(file);
          }}
        />
      </Flex>
      <Card>
        <Flex justify="between" align="center" mb="2">
          <Text size="2" weight="medium">
            配置预览
          </Text>
          <IconButton size="1" variant="ghost" aria-label="复制配置" onClick={() => void onCopy()}>
            {copied ? <CheckIcon /> : <CopyIcon />}
          </IconButton>
        </Flex>
        {copied && (
          <Text size="1" color="green">
            已复制
          </Text>
        )}
        <pre className="rules-preview" data-testid="rules-preview">
          {preview}
        </pre>
      </Card>
      <Card>
        <Text size="2" weight="medium">
          配置统计
        </Text>
        <Grid columns="4" gap="3" mt="2">
          {[
            ["规则总数", stats.rules],
            ["已启用", stats.enabled],
            ["DNS 环境", stats.environments],
            ["动作总数", stats.actions],
          ].map(([label, value]) => (
            <Flex key={label} direction="column">
              <Text size="5" weight="bold">
                {value}
              </Text>
              <Text size="1" color="gray">
                {label}
              </Text>
            </Flex>
          ))}
        </Grid>
      </Card>
    </Flex>
  );
}
