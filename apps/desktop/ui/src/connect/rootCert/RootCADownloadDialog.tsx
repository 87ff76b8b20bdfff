import { Box, Button, Callout, Code, Dialog, Flex, Select, Text } from "@radix-ui/themes";
import QRCode from "qrcode";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";

import { commands, run } from "../../platform/commands";
import { useProxyStore } from "../../models/proxyStore";
import { openUrl } from "../../platform/shell";
import {
  addressNote,
  certificatePort,
  certificateUrl,
  chosenHost,
  choiceFromValue,
  choiceValue,
  initialChoice,
  lanAddresses,
  listensOnAll,
  LOCAL_ADDRESS,
  LOCAL_CHOICE,
} from "./rootCertLogic";
import type { AddressChoice } from "./rootCertLogic";

const COPIED_MS = 2000;
const QR_SIZE = 200;

interface Props {
  open: boolean;
  onClose: () => void;
}

// The root certificate's download address, as text and as a QR code, for
// this computer or for a phone on the same network.
export function RootCADownloadDialog({ open, onClose }: Props) {
  const listenHost = useProxyStore((state) => state.proxyHost);
  const port = certificatePort(useProxyStore((state) => state.proxyPort));
  const running = useProxyStore((state) => state.isProxyRunning);
  const [lan, setLan] = useState<string[]>([]);
  const [choice, setChoice] = useState<AddressChoice>(LOCAL_CHOICE);
  const [fingerprint, setFingerprint] = useState<string | null>(null);
  const [qr, setQr] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  // Addresses and fingerprint are read afresh at every opening; the dialog
  // mounts with its opening.
  useEffect(() => {
    if (!open) return;
    let alive = true;
    void (async () => {
      const proxy = useProxyStore.getState();
      await proxy.getProxyConfig();
      // Without the list only the local address is offered; nothing more to tell.
      const interfaces = await run(commands.getNetworkInterfaces(), {
        fallback: "Failed to read the network addresses",
        log: false,
        report: (text) => console.warn("Failed to read the network addresses:", text),
      });
      const found = interfaces === undefined ? [] : lanAddresses(interfaces);
      if (!alive) return;
      const state = useProxyStore.getState();
      setLan(found);
      setChoice(initialChoice(state.proxyHost, found));
    })();
    return () => {
      alive = false;
    };
  }, [open]);

  // The fingerprint lets the user check, on the phone, that the file fetched
  // over plain HTTP is this proxy's root.
  useEffect(() => {
    if (!open) return;
    let alive = true;
    const url = `http://${LOCAL_ADDRESS}:${port}`;
    const config = commands.showManualConfig({
      proxy_config: { host: LOCAL_ADDRESS, port, httpProxy: url, httpsProxy: url },
    });
    void run(config, { fallback: "Failed to read the certificate fingerprint", report: "console" }).then((result) => {
      if (!alive) return;
      const meta = result === undefined ? null : result.metadata;
      const value = meta && typeof meta === "object" && !Array.isArray(meta) ? meta.certSha256 : null;
      setFingerprint(typeof value === "string" && value !== "" ? value : null);
    });
    return () => {
      alive = false;
    };
  }, [open, port]);

  // Listening only on loopback again: a LAN address would lead nowhere.
  const allInterfaces = listensOnAll(listenHost);
  const wasAll = useRef(allInterfaces);
  useEffect(() => {
    if (wasAll.current && !allInterfaces) setChoice(LOCAL_CHOICE);
    wasAll.current = allInterfaces;
  }, [allInterfaces]);

  const host = chosenHost(choice, lan);
  const address = certificateUrl(host, port);

  useEffect(() => {
    let alive = true;
    QRCode.toDataURL(address, { width: QR_SIZE, margin: 2 }).then(
      (data) => alive && setQr(data),
      (error: unknown) => {
        console.error("Failed to draw the QR code:", error);
        if (alive) setQr(null);
      },
    );
    return () => {
      alive = false;
    };
  }, [address]);

  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );
  const copy = async () => {
    try {
      if (!navigator.clipboard?.writeText) throw new Error("no clipboard");
      await navigator.clipboard.writeText(address);
      setCopied(true);
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (error) {
      console.error("复制链接失败:", error);
      toast.error("复制链接失败，请手动复制");
    }
  };

  const download = async () => {
    try {
      await openUrl(address);
    } catch (error) {
      console.error("打开下载链接失败:", error);
      toast.error("打开下载链接失败");
    }
  };

  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <Dialog.Content maxWidth="520px" data-testid="root-ca-dialog" aria-describedby={undefined}>
        <Dialog.Title>{`Download RootCA ${host}:${port}`}</Dialog.Title>
        <Text as="p" size="2" color="gray" mb="3">
          扫描二维码或访问下载链接安装根证书，以启用HTTPS抓包功能。
        </Text>
        <Flex direction="column" gap="3">
          <Box>
            <Text as="div" size="2" weight="bold" mb="1">
              选择网络地址
            </Text>
            <Select.Root value={choiceValue(choice)} onValueChange={(value) => setChoice(choiceFromValue(value))}>
              <Select.Trigger style={{ width: "100%" }} aria-label="选择网络地址" />
              <Select.Content position="popper">
                <Select.Item value="local">本地地址 (127.0.0.1) - 仅本机访问</Select.Item>
                {lan.map((ip) => (
                  <Select.Item key={ip} value={`lan:${ip}`} disabled={!allInterfaces}>
                    {`局域网地址 (${ip}) - 局域网设备可访问`}
                  </Select.Item>
                ))}
              </Select.Content>
            </Select.Root>
          </Box>
          <Flex direction="column" align="center" gap="2">
            {qr ? (
              <img src={qr} width={QR_SIZE} height={QR_SIZE} alt={address} data-testid="root-ca-qr" />
            ) : (
              <Box width={`${QR_SIZE}px`} height={`${QR_SIZE}px`} />
            )}
            <Code size="2" data-testid="root-ca-address" style={{ userSelect: "text" }}>
              {address}
            </Code>
            {fingerprint && (
              <Text
                size="1"
                color="gray"
                align="center"
                data-testid="root-ca-fingerprint"
                style={{ wordBreak: "break-all", userSelect: "text" }}
              >
                {`证书 SHA-256 指纹：${fingerprint}`}
              </Text>
            )}
            <Text size="2">使用手机扫描二维码下载证书</Text>
          </Flex>
          <Text size="1" color="gray" data-testid="root-ca-note">
            {addressNote(choice, listenHost)}
          </Text>
          {!running && (
            <Callout.Root color="amber" size="1">
              <Callout.Text>代理未运行：启动代理后才能从这个地址下载证书。</Callout.Text>
            </Callout.Root>
          )}
        </Flex>
        <Flex justify="end" gap="2" mt="4">
          <Button variant="soft" onClick={() => void copy()}>
            {copied ? "已复制" : "复制链接"}
          </Button>
          <Button onClick={() => void download()}>下载证书</Button>
          <Dialog.Close>
            <Button variant="soft" color="gray">
              关闭
            </Button>
          </Dialog.Close>
        </Flex>
      </Dialog.Content>
    </Dialog.Root>
  );
}
