import { AlertDialog, Badge, Button, DropdownMenu, Flex, IconButton, Tooltip } from "@radix-ui/themes";
import {
  DrawingPinFilledIcon,
  DrawingPinIcon,
  GearIcon,
  MagnifyingGlassIcon,
  ViewVerticalIcon,
} from "@radix-ui/react-icons";
import { useEffect, useRef, useState } from "react";
import type { ReactElement } from "react";
import { useLocation, useNavigate } from "react-router";
import { toast } from "sonner";

import "./toolbar.css";

import { startChromeWithProxy, startTerminalWithProxy } from "../../connect/connectApps/launchers";
import { PaletteHost } from "../commandPalette/PaletteHost";
import { openCommandPalette } from "../commandPalette/paletteStore";
import { useLayoutStore } from "../../models/layoutStore";
import { usePreferences } from "../../models/preferences/PreferencesProvider";
import { listenInEffect } from "../../platform/events";
import { clientHost } from "../../models/port";
import { useProxyStore } from "../../models/proxyStore";
import { currentWindow, isMac, isNativeFront, openUrl } from "../../platform/shell";
import { formatShortcutDisplay, matchShortcut } from "../shortcuts/shortcuts";
import type { ShortcutId } from "../shortcuts/shortcuts";
import { useShortcutPreferences } from "../shortcuts/useShortcutPreferences";
import { createSettingWindow, openToolWindowWithInit } from "../../platform/windows";
import { startWindowDrag, WindowControls } from "../../ui/WindowControls";
import { APP_ACTION_EVENT, readAppAction, runAppAction } from "./appActions";
import type { AppActionServices } from "./appActions";
import { OPEN_RULES_CONFIG_EVENT, useDialogStore } from "../../platform/dialogStore";
import { Logo } from "./Logo";
import { AddressPopover } from "./AddressPopover";
import { ToolbarDialogs } from "./ToolbarDialogs";
import {
  displayHost,
  externalProxyBadge,
  proxyLook,
  proxyToggleTooltip,
  readRulesConfigRequest,
  systemProxyBadge,
  withRuleIdParam,
} from "./toolbarLogic";
import { useProxyToggle } from "./useProxyToggle";
import { useToolbarStartup } from "./useToolbarStartup";
import { ConfirmActions } from "../../ui/ConfirmActions";
import { useFirstPaintDone } from "../../ui/firstPaint";
import { useOpenedOnce } from "../../ui/openedOnce";

// A button's tooltip. In the window's first frame the button stands alone: a
// tooltip's floating wrapper renders everything in it twice (it learns its
// anchor in an effect), which the toolbar's first paint need not wait for.
function Tip({ content, children }: { content: string; children: ReactElement }) {
  return useFirstPaintDone() ? <Tooltip content={content}>{children}</Tooltip> : children;
}

function SidebarToggle() {
  const visible = useLayoutStore((state) => state.leftSidebarVisible);
  const toggle = useLayoutStore((state) => state.toggleLeftSidebarVisible);
  const label = visible ? "关闭左侧边栏" : "打开左侧边栏";
  return (
    <Tip content={label}>
      <IconButton variant={visible ? "soft" : "ghost"} color="gray" aria-label={label} onClick={toggle}>
        <ViewVerticalIcon />
      </IconButton>
    </Tip>
  );
}

function SystemProxyBadge() {
  const isSelf = useProxyStore((state) => state.isSystemProxySelf);
  const [pendingTarget, setPendingTarget] = useState<boolean | null>(null);
  const badge = systemProxyBadge(pendingTarget, isSelf);

  const click = async () => {
    if (pendingTarget !== null) return;
    const target = !useProxyStore.getState().isSystemProxySelf;
    setPendingTarget(target);
    try {
      if (target) await useProxyStore.getState().setSystemProxy();
      else await useProxyStore.getState().disableSystemProxy();
    } finally {
      setPendingTarget(null);
    }
  };

  return (
    <Tip content={badge.tooltip}>
      <Badge asChild size="2" variant={badge.on ? "solid" : "soft"} color={badge.on ? "green" : "gray"} radius="full">
        <button type="button" className="toolbar-badge" aria-busy={badge.pending} onClick={() => void click()}>
          <span className={`status-dot status-dot-${badge.dot}`} aria-hidden="true" />
          {badge.label}
        </button>
      </Badge>
    </Tip>
  );
}

function ExternalProxyBadge() {
  const config = useProxyStore((state) => state.proxyConfig);
  const open = useDialogStore((state) => state.openDownstreamProxy);
  const badge = externalProxyBadge(config);
  return (
    <Tip content={badge.tooltip}>
      <Badge
        asChild
        size="2"
        variant={badge.active ? "solid" : "soft"}
        color={badge.active ? "cyan" : "gray"}
        radius="full"
      >
        <button type="button" className="toolbar-badge" onClick={open}>
          {badge.active && <span className="status-dot status-dot-green" aria-hidden="true" />}
          {badge.label}
        </button>
      </Badge>
    </Tip>
  );
}

function TextBadge({ label, tooltip, onClick }: { label: string; tooltip?: string; onClick: () => void }) {
  const badge = (
    <Badge asChild size="2" variant="soft" radius="full">
      <button type="button" className="toolbar-badge" onClick={onClick}>
        {label}
      </button>
    </Badge>
  );
  return tooltip ? <Tip content={tooltip}>{badge}</Tip> : badge;
}

// The button alone in the window's first frame, as a tooltip's (Tip).
function SettingsMenu({ onSettings, onFeedback }: { onSettings: () => void; onFeedback: () => void }) {
  const [open, setOpen] = useState(false);
  const button = (onClick?: () => void) => (
    <IconButton variant="ghost" color="gray" aria-label="设置菜单" onClick={onClick}>
      <GearIcon />
    </IconButton>
  );
  // A click before the menu's wrapper is there opens the menu as it comes.
  if (!useFirstPaintDone()) return button(() => setOpen(true));
  return (
    <DropdownMenu.Root open={open} onOpenChange={setOpen}>
      <DropdownMenu.Trigger>{button()}</DropdownMenu.Trigger>
      <DropdownMenu.Content align="end">
        <DropdownMenu.Item shortcut={isMac() ? "⌘," : "Ctrl+,"} onSelect={onSettings}>
          设置
        </DropdownMenu.Item>
        <DropdownMenu.Item onSelect={onFeedback}>Feedback</DropdownMenu.Item>
        <DropdownMenu.Item onSelect={() => toast.info("检查更新功能即将上线")}>Check for Updates</DropdownMenu.Item>
      </DropdownMenu.Content>
    </DropdownMenu.Root>
  );
}

function PaletteButton({ binding }: { binding: string }) {
  const label = `命令面板 (${formatShortcutDisplay(binding, isMac())})`;
  return (
    <Tip content={label}>
      <IconButton
        variant="ghost"
        color="gray"
        aria-label="命令面板"
        data-testid="command-palette-button"
        onClick={openCommandPalette}
      >
        <MagnifyingGlassIcon />
      </IconButton>
    </Tip>
  );
}

// Keeps the window above others (native front only: a browser tab cannot).
function PinButton() {
  const [pinned, setPinned] = useState(false);
  useEffect(() => {
    currentWindow()
      .isAlwaysOnTop()
      .then(setPinned, (error: unknown) => console.error("读取置顶状态失败:", error));
  }, []);
  const toggle = async () => {
    try {
      const window_ = currentWindow();
      const next = !(await window_.isAlwaysOnTop());
      await window_.setAlwaysOnTop(next);
      setPinned(next);
    } catch (error) {
      console.error("切换置顶失败:", error);
    }
  };
  const label = pinned ? "已置顶" : "置顶";
  return (
    <Tip content={label}>
      <IconButton
        variant={pinned ? "solid" : "ghost"}
        color="gray"
        aria-label={label}
        aria-pressed={pinned}
        onClick={() => void toggle()}
      >
        {pinned ? <DrawingPinFilledIcon /> : <DrawingPinIcon />}
      </IconButton>
    </Tip>
  );
}

// The main window's toolbar: layout and request on the left, the proxy in the
// centre, settings and the window's own buttons on the right.
export function Toolbar() {
  const lanIpv4 = useToolbarStartup();
  const running = useProxyStore((state) => state.isProxyRunning);
  const paused = useProxyStore((state) => state.isProxyPaused);
  const listenLocalOnly = useProxyStore((state) => state.listenLocalOnly);
  const dialogs = useDialogStore();
  const { setTheme, resolvedTheme } = usePreferences();
  const { toggle, asking, answer } = useProxyToggle();
  const { bindings } = useShortcutPreferences();
  const navigate = useNavigate();
  const location = useLocation();

  const services: AppActionServices = {
    openSettings: () => createSettingWindow(),
    setTheme: (theme) => setTheme(theme),
    resolvedTheme: () => resolvedTheme,
    toggleProxy: toggle,
    proxyAddress: () => {
      const state = useProxyStore.getState();
      return `${clientHost(state.proxyHost)}:${state.proxyPort}`;
    },
    launchTerminal: () => {
      const state = useProxyStore.getState();
      return startTerminalWithProxy(state.proxyPort, clientHost(state.proxyHost));
    },
    launchChrome: () => {
      const state = useProxyStore.getState();
      return startChromeWithProxy({ port: state.proxyPort, host: clientHost(state.proxyHost) });
    },
    openUrl,
    openToolWindow: async (toolId) => {
      await openToolWindowWithInit(toolId);
    },
    closeToolDialog: dialogs.closeToolWorkbench,
    openRootCaDownload: dialogs.openRootCaDownload,
  };
  const servicesRef = useRef(services);
  servicesRef.current = services;
  const locationRef = useRef(location);
  locationRef.current = location;

  useEffect(
    () =>
      listenInEffect<unknown>(APP_ACTION_EVENT, ({ payload }) => {
        const action = readAppAction(payload);
        if (action) void runAppAction(action, servicesRef.current);
      }),
    [],
  );

  // Other screens of this window ask for the rules dialog, maybe at one rule.
  useEffect(() => {
    const onRequest = (event: Event) => {
      const request = readRulesConfigRequest((event as CustomEvent<unknown>).detail);
      const current = locationRef.current;
      const search = withRuleIdParam(current.search, request.ruleId).toString();
      void navigate({ pathname: current.pathname, search: search ? `?${search}` : "" }, { replace: true });
      useDialogStore.getState().openRules(request.section);
    };
    window.addEventListener(OPEN_RULES_CONFIG_EVENT, onRequest);
    return () => window.removeEventListener(OPEN_RULES_CONFIG_EVENT, onRequest);
  }, [navigate]);

  // The main window's shortcuts: the first definition a key press matches
  // takes it, unless that action has no effect here.
  const bindingsRef = useRef(bindings);
  bindingsRef.current = bindings;
  useEffect(() => {
    const effects: Partial<Record<ShortcutId, () => void>> = {
      openCommandPalette,
      openSettings: () => void runAppAction({ id: "open-settings" }, servicesRef.current),
      importRequest: () => useDialogStore.getState().openImportRequest(),
      sendRequest: () => useDialogStore.getState().openSendRequest(),
      openForwardRules: () => useDialogStore.getState().openRules("rules"),
      openDnsRules: () => useDialogStore.getState().openRules("dns"),
      openBypassRules: () => useDialogStore.getState().openRules("bypass-rules"),
      openDownstreamProxy: () => useDialogStore.getState().openRules("downstream-proxy"),
    };
    const onKeyDown = (event: KeyboardEvent) => {
      const id = matchShortcut(event, bindingsRef.current);
      const effect = id ? effects[id] : undefined;
      if (!effect) return;
      event.preventDefault();
      effect();
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, []);

  // The question renders nothing of its own until first asked.
  const askedOnce = useOpenedOnce(asking);
  const look = proxyLook(running, paused);
  const toggleLabel = proxyToggleTooltip(running, paused);
  const native = isNativeFront();

  return (
    <>
      <header className="toolbar" data-drag-region onMouseDown={startWindowDrag}>
        <Flex className="toolbar-group toolbar-left" align="center" gap="2">
          {isMac() && <div className="toolbar-mac-space" />}
          <SidebarToggle />
          <Button variant="soft" color="gray" size="2" onClick={() => dialogs.openSendRequest()}>
            发送请求
          </Button>
        </Flex>

        <div className="toolbar-pill">
          <Tip content={toggleLabel}>
            <button
              type="button"
              className="toolbar-logo"
              aria-label={toggleLabel}
              data-look={look}
              onClick={() => void toggle()}
            >
              <Logo look={look} />
            </button>
          </Tip>
          <AddressPopover host={displayHost(listenLocalOnly, lanIpv4)} />
          {look !== "running" && <span className="toolbar-paused">暂停</span>}
          <TextBadge label="Connect" onClick={dialogs.openConnectApps} />
          <SystemProxyBadge />
          <ExternalProxyBadge />
          <TextBadge label="Rules" tooltip="打开规则窗口" onClick={() => dialogs.openRules("rules")} />
          <TextBadge label="Bypass" tooltip="打开Bypass规则窗口" onClick={() => dialogs.openRules("bypass-rules")} />
          <TextBadge label="DNS" tooltip="打开DNS配置窗口" onClick={() => dialogs.openRules("dns")} />
        </div>

        <Flex className="toolbar-group toolbar-right" align="center" gap="2">
          <PaletteButton binding={bindings.openCommandPalette} />
          <SettingsMenu
            onSettings={() => void createSettingWindow()}
            onFeedback={() => void runAppAction({ id: "open-feedback" }, servicesRef.current)}
          />
          {native && <PinButton />}
          <WindowControls />
        </Flex>
      </header>

      {askedOnce && (
        <AlertDialog.Root open={asking} onOpenChange={(open) => !open && answer(false)}>
          <AlertDialog.Content maxWidth="420px">
            <AlertDialog.Title>信任根证书</AlertDialog.Title>
            <AlertDialog.Description size="2">
              检测到证书尚未受信任。信任 Vantrel CA 证书后即可解密 SSL 流量。
            </AlertDialog.Description>
            <ConfirmActions label="信任" onConfirm={() => answer(true)} onCancel={() => answer(false)} danger={false} />
          </AlertDialog.Content>
        </AlertDialog.Root>
      )}

      <ToolbarDialogs />
      <PaletteHost binding={bindings.openCommandPalette} />
    </>
  );
}
