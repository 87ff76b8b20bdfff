import { Badge, Box, Button, Card, Code, Flex, Text } from "@radix-ui/themes";
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";

import type { CertificateStatus } from "../../platform/bindings";
import { commands, run } from "../../platform/commands";
import { emitTo } from "../../platform/events";
import { openPath, osType, windowByLabel } from "../../platform/shell";
import {
  CERTIFICATE_BADGES,
  certPathFromInstallMessage,
  certPathFromStatus,
  certificateHelp,
  certificateState,
  linuxCertificateNote,
} from "./certificate";

const KEYCHAIN_ACCESS = "/Applications/Utilities/Keychain Access.app";

// The download dialog lives in the main window, which is brought forward.
async function openRootCaDownload(): Promise<void> {
  try {
    await emitTo("main", "app-action", { id: "open-root-ca-download" });
    const main = await windowByLabel("main");
    if (main) await Promise.all([main.show(), main.setFocus()]);
  } catch (error) {
    console.error("打开根证书下载失败:", error);
    toast.error("打开根证书下载失败");
  }
}

// The root certificate's status with its install, refresh and help.
export function CertificateCard() {
  const os = osType();
  const [status, setStatus] = useState<CertificateStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [detailsOpen, setDetailsOpen] = useState(false);
  // The file an install message named, for a backend whose status does not.
  const [installedPath, setInstalledPath] = useState<string | null>(null);

  const readStatus = useCallback(async () => {
    setChecking(true);
    try {
      const read = await run(commands.checkRootCaStatus(null), "获取证书状态失败");
      if (read) setStatus(read);
    } finally {
      setChecking(false);
    }
  }, []);

  useEffect(() => {
    void readStatus();
  }, [readStatus]);

  const install = async () => {
    setInstalling(true);
    try {
      const message = await run(commands.installRootCa(), "安装证书失败");
      if (message === undefined) return;
      setInstalledPath(certPathFromInstallMessage(message));
      toast.success("根证书已安装");
      await readStatus();
    } finally {
      setInstalling(false);
    }
  };

  const trust = () => {
    setDetailsOpen(true);
    toast.info("请在钥匙串中将证书设置为信任");
  };

  const certPath = certPathFromStatus(status) ?? installedPath;

  const openManager = async () => {
    if (os === "windows") {
      toast.info("请按 Win+R 运行 certmgr.msc 打开证书管理器");
    } else if (os === "macos") {
      try {
        await openPath(KEYCHAIN_ACCESS);
        toast.info("请在钥匙串访问中手动信任证书");
      } catch (error) {
        console.error("Failed to open Keychain Access:", error);
        toast.error("请手动打开 钥匙串访问 应用");
      }
    } else {
      toast.info(linuxCertificateNote(certPath));
    }
  };

  const state = status ? certificateState(status) : null;
  const badge = state ? CERTIFICATE_BADGES[state] : null;
  const help = certificateHelp(os, certPath);

  return (
    <Card className="certificate-card" data-testid="certificate-card">
      <Flex align="center" justify="between" gap="3">
        <Flex align="center" gap="2">
          <Text weight="bold" size="2">
            Vantrel Root CA
          </Text>
          {badge && (
            <Badge color={badge.color} data-testid="certificate-status">
              {badge.text}
            </Badge>
          )}
        </Flex>
        <Flex gap="2" wrap="wrap" justify="end">
          {state === "missing" && (
            <Button size="1" loading={installing} onClick={() => void install()}>
              安装根证书
            </Button>
          )}
          {state === "installed" && (
            <Button size="1" variant="soft" onClick={trust}>
              去信任根证书
            </Button>
          )}
          <Button size="1" variant="soft" color="gray" disabled={checking} onClick={() => void readStatus()}>
            {checking ? "检测中..." : "刷新状态"}
          </Button>
          <Button size="1" variant="outline" color="gray" onClick={() => setDetailsOpen((open) => !open)}>
            {detailsOpen ? "收起" : "更多"}
          </Button>
        </Flex>
      </Flex>
      {detailsOpen && (
        <Box mt="3" data-testid="certificate-details">
          {state !== "trusted" && (
            <Box className="certificate-help" mb="3">
              <Text as="p" size="2" weight="bold" mb="1">
                如何安装和信任根证书？
              </Text>
              {help.steps.map((step, index) => (
                <div key={step}>
                  <Text as="p" size="1" color="gray">
                    {step}
                  </Text>
                  {help.commands && help.commands.afterStep === index && (
                    <div className="certificate-commands">
                      {help.commands.lines.map((line) => (
                        <Code key={line} size="1" variant="ghost">
                          {line}
                        </Code>
                      ))}
                    </div>
                  )}
                </div>
              ))}
            </Box>
          )}
          <Flex gap="2">
            <Button size="1" variant="soft" onClick={() => void openManager()}>
              {help.managerButton}
            </Button>
            <Button size="1" variant="soft" onClick={() => void openRootCaDownload()}>
              下载根证书（二维码）
            </Button>
          </Flex>
        </Box>
      )}
    </Card>
  );
}
