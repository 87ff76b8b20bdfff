// Shown in place of the response tabs when HTTPS went through a tunnel
// without decryption: why, and what fixes it.
import { Badge, Button, Card, Flex, Text } from "@radix-ui/themes";
import { Suspense, useEffect, useState } from "react";
import { toast } from "sonner";

import { commands, readResult } from "../../platform/commands";
import { mobileGuideDialog } from "../../models/mobileGuide";
import type { MobileGuide } from "../../models/mobileGuide";
import type { SessionRow } from "../../models/session";
import { enableMitm, readConfigFresh, showSwitchFailure, stepData, SwitchError } from "./configSwitches";
import { headerValue } from "../../ui/body/headers";
import {
  guideReasonText,
  guideScope,
  guideStatusText,
  type MobilePlatform,
  mobilePlatforms,
  READY_TEXT,
} from "./sessionState";

interface Readiness {
  mitm: boolean;
  trusted: boolean;
}

const PLATFORM_TEXT: Record<MobilePlatform, { button: string; title: string }> = {
  ios: { button: "打开 iOS 安装说明", title: "iPhone / iPad 证书信任说明" },
  android: { button: "打开 Android 安装说明", title: "Android 证书信任说明" },
};

// A check the backend refused counts as not ready, silently: the card says
// what is missing either way.
async function readReadiness(): Promise<Readiness> {
  const [configResult, caResult] = await Promise.all([commands.getConfig(), commands.checkRootCaStatus(null)]);
  const config = readResult(configResult, "");
  const ca = readResult(caResult, "");
  return {
    mitm: config.ok && config.data.enable_mitm,
    trusted: ca.ok && ca.data.installed && ca.data.trusted,
  };
}

export function HttpsDecryptGuideCard({ session }: { session: SessionRow }) {
  const ssl = session.response?.ssl;
  const scope = guideScope(ssl?.clientScope, ssl?.clientIp ?? session.clientIp);
  const [readiness, setReadiness] = useState<{ id: string; value: Readiness | null } | null>(null);
  const [working, setWorking] = useState(false);
  const [opening, setOpening] = useState<MobilePlatform | null>(null);
  const [instructions, setInstructions] = useState<MobileGuide | null>(null);

  useEffect(() => {
    if (scope !== "local") return;
    let live = true;
    setReadiness({ id: session.id, value: null });
    readReadiness().then(
      (value) => live && setReadiness({ id: session.id, value }),
      () => live && setReadiness({ id: session.id, value: { mitm: false, trusted: false } }),
    );
    return () => {
      live = false;
    };
  }, [session.id, scope]);

  const state = readiness?.id === session.id ? readiness.value : null;
  const ready = state !== null && state.mitm && state.trusted;

  const enable = async () => {
    setWorking(true);
    try {
      const config = await readConfigFresh("读取代理配置失败");
      await enableMitm(config);
      stepData(await commands.installRootCa(), "信任根证书失败");
      const status = stepData(await commands.checkRootCaStatus(null), "校验证书信任状态失败");
      const trusted = status.installed && status.trusted;
      setReadiness({ id: session.id, value: { mitm: true, trusted } });
      if (trusted) toast.success("根证书已信任。请重新发起该请求，即可看到明文内容。");
      else toast.error("根证书已安装，但系统尚未确认信任，请在系统证书设置中确认后重试。");
    } catch (error) {
      showSwitchFailure(error, "开启 HTTPS 解密失败");
    } finally {
      setWorking(false);
    }
  };

  const openMobile = async (platform: MobilePlatform) => {
    setOpening(platform);
    try {
      const config = await readConfigFresh("读取代理配置失败");
      const host = config.host?.trim() || "127.0.0.1";
      const proxy = `http://${host}:${config.port}`;
      const result = stepData(
        await commands.showMobileConfig({
          type: platform,
          proxy_config: { host, port: config.port, httpProxy: proxy, httpsProxy: proxy },
        }),
        "生成移动端证书说明失败",
      );
      if (!result.success) throw new SwitchError("生成移动端证书说明失败", result.error ?? undefined);
      setInstructions({ platform, result, title: PLATFORM_TEXT[platform].title });
    } catch (error) {
      showSwitchFailure(error, "打开移动端证书说明失败");
    } finally {
      setOpening(null);
    }
  };

  const GuideDialog = mobileGuideDialog();
  const userAgent =
    headerValue(session.request?.headers, "user-agent") ?? session.connection?.clientProcessInfo?.command ?? "";

  return (
    <Card className="guide-card" data-testid="https-guide-card">
      <Flex direction="column" gap="2">
        <Flex align="center" gap="2">
          <Text size="3" weight="bold">
            HTTPS 内容未解密
          </Text>
          <Badge size="1" color={scope === "local" ? "blue" : "orange"}>
            {scope === "local" ? "本机请求" : "局域网设备"}
          </Badge>
        </Flex>
        <Text size="2">当前只建立了 CONNECT 隧道，尚未生成可查看的明文 HTTP 会话。</Text>
        <Text size="2" color="gray">
          {ready ? READY_TEXT : guideReasonText(ssl?.reason)}
        </Text>
        {scope === "local" ? (
          <>
            <Text size="1" color="gray">
              {state === null
                ? "正在检查 MITM 开关和根证书信任状态..."
                : ready
                  ? ""
                  : guideStatusText(state.mitm, state.trusted)}
            </Text>
            <Flex>
              <Button size="2" disabled={working || ready || state === null} onClick={() => void enable()}>
                {working ? "处理中..." : ready ? "已可解密，等待重新请求" : "开启 HTTPS 解密"}
              </Button>
            </Flex>
          </>
        ) : (
          <>
            <Text size="2">需要在发起该请求的移动设备上安装并信任 Vantrel 根证书。</Text>
            <Flex gap="2">
              {mobilePlatforms(userAgent).map((platform) => (
                <Button
                  key={platform}
                  size="2"
                  variant="soft"
                  disabled={opening !== null}
                  onClick={() => void openMobile(platform)}
                >
                  {opening === platform ? "打开中..." : PLATFORM_TEXT[platform].button}
                </Button>
              ))}
            </Flex>
          </>
        )}
      </Flex>
      {instructions !== null && GuideDialog !== null && (
        <Suspense fallback={null}>
          <GuideDialog guide={instructions} onClose={() => setInstructions(null)} />
        </Suspense>
      )}
    </Card>
  );
}
