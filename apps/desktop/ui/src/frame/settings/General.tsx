import { Flex, Switch, Text, TextField } from "@radix-ui/themes";
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";

import { checkPortInput } from "../../models/port";
import { useProxyStore } from "../../models/proxyStore";
import { AutoUpdateChecker } from "./AutoUpdateChecker";
import { CertificateCard } from "./CertificateCard";
import { Section } from "./Section";

// The configured port: the held configuration's, else the state's.
function configuredPort(): number {
  const state = useProxyStore.getState();
  return state.proxyConfig?.port ?? state.proxyPort;
}

function PortSetting() {
  const [text, setText] = useState(() => String(configuredPort()));
  const [saving, setSaving] = useState(false);
  const busy = useRef(false);
  // The port the input was last filled with: a reload replaces the text only
  // while the user has not typed over it.
  const shown = useRef(text);
  const typed = useRef(text);
  typed.current = text;

  const show = useCallback((port: number) => {
    shown.current = String(port);
    setText(String(port));
  }, []);

  const load = useCallback(async () => {
    const config = await useProxyStore.getState().getProxyConfig();
    if (!config) {
      toast.error("加载配置失败");
      return;
    }
    if (!busy.current && typed.current === shown.current) show(config.port);
  }, [show]);

  // Loaded when the tab opens and each time the window gains the focus.
  useEffect(() => {
    void load();
    const onFocus = () => void load();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [load]);

  const save = async () => {
    if (busy.current) return;
    const check = checkPortInput(text);
    if (!check.ok) {
      toast.error(check.message);
      show(configuredPort());
      return;
    }
    const held = useProxyStore.getState().proxyConfig;
    if (held && check.port === held.port) {
      show(held.port);
      return;
    }
    busy.current = true;
    setSaving(true);
    try {
      const listening = await useProxyStore.getState().updateProxyPort(check.port);
      if (listening !== undefined) {
        show(listening);
      } else {
        // A failure may leave the backend half-changed (saved, not restarted):
        // show what it holds now.
        await useProxyStore.getState().getProxyConfig();
        show(configuredPort());
      }
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  return (
    <Section
      title="代理端口"
      description="设置代理服务器监听的端口号"
      testId="port-setting"
      control={
        <Flex align="center" gap="2">
          {saving && (
            <Text size="1" color="gray">
              保存中...
            </Text>
          )}
          <TextField.Root
            className="settings-port-input"
            type="number"
            min={1}
            max={65535}
            step={1}
            placeholder="8800"
            aria-label="代理端口"
            value={text}
            disabled={saving}
            onChange={(event) => setText(event.target.value)}
            onBlur={() => void save()}
            onKeyDown={(event) => {
              if (event.key === "Enter") {
                event.preventDefault();
                void save();
              }
            }}
          />
        </Flex>
      }
    />
  );
}

function ListenLocalSetting() {
  const listenLocalOnly = useProxyStore((state) => state.listenLocalOnly);
  const hasConfig = useProxyStore((state) => state.proxyConfig !== null);
  const [changing, setChanging] = useState(false);

  const change = async (localOnly: boolean) => {
    setChanging(true);
    try {
      await useProxyStore.getState().setListenLocalOnly(localOnly);
    } finally {
      setChanging(false);
    }
  };

  return (
    <Section
      title="仅在本机上监听"
      description="启用后代理服务器仅监听本地地址 127.0.0.1"
      control={
        <Flex align="center" gap="2">
          {changing && (
            <Text size="1" color="gray">
              更新中...
            </Text>
          )}
          <Switch
            aria-label="仅在本机上监听"
            checked={listenLocalOnly}
            disabled={changing || !hasConfig}
            onCheckedChange={(value) => void change(value)}
          />
        </Flex>
      }
    />
  );
}

export function General() {
  return (
    <div className="settings-tab" data-testid="settings-general">
      <PortSetting />
      <ListenLocalSetting />
      <Section title="HTTPS抓包" description="HTTPS 抓包需要安装并信任 Vantrel 的根证书">
        <CertificateCard />
      </Section>
      <AutoUpdateChecker />
    </div>
  );
}
