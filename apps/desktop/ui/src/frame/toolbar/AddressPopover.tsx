import { Button, Flex, Popover, Separator, Switch, Text, TextField } from "@radix-ui/themes";
import { useState } from "react";
import { toast } from "sonner";

import { checkPortInput } from "../../models/port";
import { useProxyStore } from "../../models/proxyStore";
import { useDialogStore } from "../../platform/dialogStore";
import { useFirstPaintDone } from "../../ui/firstPaint";

// The proxy's address in the pill, and the popover that changes its port and
// its listen scope. In the window's first frame the button stands alone: the
// popover's floating wrapper renders it twice (it learns its anchor in an
// effect), which the toolbar's first paint need not wait for.
export function AddressPopover({ host }: { host: string }) {
  const port = useProxyStore((state) => state.proxyPort);
  const listenLocalOnly = useProxyStore((state) => state.listenLocalOnly);
  const [text, setText] = useState(String(port));
  const [saving, setSaving] = useState(false);
  const [scopeBusy, setScopeBusy] = useState(false);
  const [open, setOpen] = useState(false);
  const ready = useFirstPaintDone();

  const save = async () => {
    if (saving) return;
    const checked = checkPortInput(text);
    if (!checked.ok) {
      toast.error(checked.message);
      setText(String(useProxyStore.getState().proxyPort));
      return;
    }
    if (checked.port === useProxyStore.getState().proxyPort) return;
    setSaving(true);
    try {
      await useProxyStore.getState().updateProxyPort(checked.port);
    } finally {
      setSaving(false);
      setText(String(useProxyStore.getState().proxyPort));
    }
  };

  const setScope = async (localOnly: boolean) => {
    setScopeBusy(true);
    try {
      await useProxyStore.getState().setListenLocalOnly(localOnly);
    } finally {
      setScopeBusy(false);
    }
  };

  const openChange = (next: boolean) => {
    setOpen(next);
    if (next) setText(String(useProxyStore.getState().proxyPort));
  };
  const button = (onClick?: () => void) => (
    <button type="button" className="toolbar-address undragable" onClick={onClick}>
      {host}:{port}
    </button>
  );
  // A click before the wrapper is there opens the popover as it comes.
  if (!ready) return button(() => openChange(true));
  return (
    <Popover.Root open={open} onOpenChange={openChange}>
      <Popover.Trigger>{button()}</Popover.Trigger>
      <Popover.Content width="320px" aria-label="代理地址">
        <Flex direction="column" gap="3">
          <Flex align="center" justify="between" gap="3">
            <Flex direction="column">
              <Text size="2" weight="medium">
                端口
              </Text>
              <Text size="1" color="gray">
                修改端口会重启服务
              </Text>
            </Flex>
            <Flex align="center" gap="2">
              <TextField.Root
                aria-label="端口"
                placeholder="8800"
                inputMode="numeric"
                value={text}
                onChange={(event) => setText(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter") {
                    event.preventDefault();
                    void save();
                  }
                }}
                style={{ width: 80 }}
              />
              <Button size="2" disabled={saving || text === String(port)} onClick={() => void save()}>
                {saving ? "..." : "保存"}
              </Button>
            </Flex>
          </Flex>
          <Separator size="4" />
          <Flex direction="column" gap="1">
            <Text as="label" size="2">
              <Flex align="center" justify="between" gap="2">
                仅监听本地 (127.0.0.1)
                <Switch
                  checked={listenLocalOnly}
                  disabled={scopeBusy}
                  onCheckedChange={(checked) => void setScope(checked)}
                />
              </Flex>
            </Text>
            <Text size="1" color="gray">
              开启后，局域网内的其他设备将无法连接到此代理。
            </Text>
          </Flex>
          <Separator size="4" />
          <Button
            variant="soft"
            onClick={() => {
              setOpen(false);
              useDialogStore.getState().openRootCaDownload();
            }}
          >
            显示证书下载二维码
          </Button>
        </Flex>
      </Popover.Content>
    </Popover.Root>
  );
}
