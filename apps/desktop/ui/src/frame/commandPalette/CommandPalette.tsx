// The command palette: a search field that also reads pasted input, filter
// buttons, and the ranked commands grouped by category. The list component
// does not filter; the ranking decides what is shown.
import { Badge, Dialog, Flex, Text, VisuallyHidden } from "@radix-ui/themes";
import {
  BlendingModeIcon,
  CodeIcon,
  DownloadIcon,
  FileTextIcon,
  GearIcon,
  LayoutIcon,
  Link2Icon,
  LockClosedIcon,
  MixerHorizontalIcon,
  PaperPlaneIcon,
  ReaderIcon,
  Share1Icon,
  TokensIcon,
  ViewVerticalIcon,
} from "@radix-ui/react-icons";
import { Command } from "cmdk";
import type { ComponentType } from "react";
import { useEffect, useMemo, useRef, useState } from "react";

import { CONNECT_APP_ICONS } from "../../connect/connectApps/icons";
import { runConnectAppEntry } from "../../connect/connectApps/useConnectAppExecutor";
import { useLayoutStore } from "../../models/layoutStore";
import { useI18n } from "../../models/preferences/I18nProvider";
import { usePreferences } from "../../models/preferences/PreferencesProvider";
import { isMac, isNativeFront } from "../../platform/shell";
import { formatShortcutDisplay } from "../shortcuts/shortcuts";
import { useDialogStore } from "../../platform/dialogStore";
import { startWindowDrag } from "../../ui/WindowControls";
import { createSettingWindow } from "../../platform/windows";
import { detectCommandInput } from "./detect";
import { usePaletteStore } from "./paletteStore";
import { createCommandRegistry, PALETTE_FILTERS } from "./registry";
import type { PaletteCategory, PaletteCommand, PaletteFilter, PaletteIcon, RegistryContext } from "./registry";
import { getRankedCommands } from "./scoring";
import { paletteShortcutText } from "../../models/preferences/paletteTexts";
import "./commandPalette.css";

const FOCUS_DELAY_MS = 50;

const ICONS: Record<PaletteIcon, ComponentType<{ width?: number; height?: number }>> = {
  send: PaperPlaneIcon,
  import: DownloadIcon,
  qr: Share1Icon,
  code: CodeIcon,
  diff: MixerHorizontalIcon,
  json: ReaderIcon,
  typescript: FileTextIcon,
  settings: GearIcon,
  theme: BlendingModeIcon,
  certificate: LockClosedIcon,
  connect: Link2Icon,
  rules: TokensIcon,
  sidebar: ViewVerticalIcon,
  layout: LayoutIcon,
  ...CONNECT_APP_ICONS,
};

// The registry of this window, rebuilt when the state its texts name changes.
function useRegistry(): PaletteCommand[] {
  const sidebarVisible = useLayoutStore((state) => state.leftSidebarVisible);
  const detailPlacement = useLayoutStore((state) => state.detailPlacement);
  const { resolvedTheme, setTheme } = usePreferences();
  const setThemeRef = useRef(setTheme);
  setThemeRef.current = setTheme;
  return useMemo(() => {
    const dialogs = () => useDialogStore.getState();
    const context: RegistryContext = {
      nativeFront: isNativeFront(),
      sidebarVisible,
      detailPlacement,
      resolvedTheme,
      openSendRequest: (draft) => dialogs().openSendRequest(draft ? { ...draft } : undefined),
      openImportRequest: (text) => dialogs().openImportRequest(text),
      openTool: (toolId, payload) => dialogs().openToolWorkbench(toolId, payload),
      openSettings: () => void createSettingWindow().catch((error: unknown) => console.error("打开设置失败:", error)),
      setTheme: (theme) =>
        void setThemeRef.current(theme).catch((error: unknown) => console.error("切换主题失败:", error)),
      openRootCaDownload: () => dialogs().openRootCaDownload(),
      openConnectApps: () => dialogs().openConnectApps(),
      openRules: (section) => dialogs().openRules(section),
      toggleSidebar: () => useLayoutStore.getState().toggleLeftSidebarVisible(),
      toggleDetailPlacement: () => useLayoutStore.getState().toggleDetailPlacement(),
      runConnectApp: (id) => void runConnectAppEntry(id),
    };
    return createCommandRegistry(context);
  }, [sidebarVisible, detailPlacement, resolvedTheme]);
}

interface Group {
  category: PaletteCategory;
  commands: PaletteCommand[];
}

// The ranked commands by category, the groups in the order of their first command.
function grouped(commands: readonly PaletteCommand[]): Group[] {
  const groups = new Map<PaletteCategory, Group>();
  for (const command of commands) {
    let group = groups.get(command.category);
    if (!group) {
      group = { category: command.category, commands: [] };
      groups.set(command.category, group);
    }
    group.commands.push(command);
  }
  return [...groups.values()];
}

export function CommandPalette({ binding }: { binding: string }) {
  const open = usePaletteStore((state) => state.open);
  const setOpen = usePaletteStore((state) => state.setOpen);
  const { language, t } = useI18n();
  const registry = useRegistry();
  const [query, setQuery] = useState("");
  // A one-line field drops the line breaks of a paste: a pasted raw request
  // is kept whole beside the flattened text the field shows.
  const [pasted, setPasted] = useState<{ raw: string; shown: string } | null>(null);
  const fullQuery = pasted && pasted.shown === query ? pasted.raw : query;
  const [chosenFilter, setChosenFilter] = useState<PaletteFilter | null>(null);
  const [selected, setSelected] = useState("");
  const inputRef = useRef<HTMLInputElement>(null);

  const input = useMemo(() => detectCommandInput(fullQuery), [fullQuery]);
  const filter: PaletteFilter =
    chosenFilter ?? (fullQuery.trim() !== "" && input.intent !== "plain-text" ? "recommended" : "all");
  const ranked = useMemo(
    () => getRankedCommands(registry, fullQuery, language, filter, input),
    [registry, fullQuery, language, filter, input],
  );
  const groups = useMemo(() => grouped(ranked.map((entry) => entry.command)), [ranked]);
  const first = ranked[0]?.command.id ?? "";

  // The selection starts at the top of every new ranking.
  useEffect(() => setSelected(first), [first, ranked]);

  useEffect(() => {
    if (!open) return;
    const timer = setTimeout(() => inputRef.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [open]);

  const close = () => {
    setOpen(false);
    setQuery("");
    setPasted(null);
    setChosenFilter(null);
  };

  const runCommand = (command: PaletteCommand) => {
    const current = input;
    close();
    try {
      command.run(current);
    } catch (error) {
      console.error("命令执行失败:", command.id, error);
    }
  };

  const shortcut = formatShortcutDisplay(binding, isMac()) || paletteShortcutText(isMac());

  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && close()}>
      <Dialog.Content
        align="start"
        className="command-palette"
        data-testid="command-palette"
        aria-describedby={undefined}
        onOpenAutoFocus={(event) => event.preventDefault()}
      >
        <VisuallyHidden>
          <Dialog.Title>{t("commandPalette.label")}</Dialog.Title>
        </VisuallyHidden>
        <Command
          label={t("commandPalette.label")}
          shouldFilter={false}
          loop
          vimBindings={false}
          value={selected}
          onValueChange={setSelected}
        >
          <div className="command-palette-header" data-drag-region onMouseDown={startWindowDrag}>
            <Flex align="center" gap="2">
              <Command.Input
                ref={inputRef}
                className="command-palette-input"
                value={query}
                onValueChange={setQuery}
                onPaste={(event) => {
                  const text = event.clipboardData.getData("text/plain");
                  if (!/[\r\n]/.test(text)) return;
                  event.preventDefault();
                  const field = event.currentTarget;
                  const start = field.selectionStart ?? field.value.length;
                  const end = field.selectionEnd ?? start;
                  const raw = fullQuery.slice(0, start) + text + fullQuery.slice(end);
                  const shown = raw.replace(/[\r\n]/g, " ");
                  setPasted({ raw, shown });
                  setQuery(shown);
                }}
                placeholder={t("commandPalette.placeholder")}
                data-testid="command-palette-input"
              />
              <Badge variant="soft" color="gray" className="command-palette-shortcut">
                {shortcut}
              </Badge>
            </Flex>
            <Flex gap="1" mt="2" wrap="wrap" role="group" aria-label={t("commandPalette.label")}>
              {PALETTE_FILTERS.map((name) => (
                <button
                  key={name}
                  type="button"
                  className="command-palette-filter"
                  data-active={filter === name}
                  aria-pressed={filter === name}
                  onClick={() => setChosenFilter(name)}
                >
                  {t(`commandPalette.filters.${name}`)}
                </button>
              ))}
            </Flex>
          </div>
          <Command.List className="command-palette-list" data-testid="command-palette-list">
            {ranked.length === 0 && (
              <Text as="div" size="2" color="gray" className="command-palette-empty">
                {t("commandPalette.empty")}
              </Text>
            )}
            {groups.map((group) => (
              <Command.Group key={group.category} heading={t(`commandPalette.filters.${group.category}`)}>
                {group.commands.map((command) => {
                  const Icon = ICONS[command.icon];
                  const tag = command.semanticTags[0] ?? "text";
                  return (
                    <Command.Item
                      key={command.id}
                      value={command.id}
                      onSelect={() => runCommand(command)}
                      className="command-palette-item"
                      data-command-id={command.id}
                    >
                      <span className="command-palette-icon">
                        <Icon width={16} height={16} />
                      </span>
                      <span className="command-palette-texts">
                        <span className="command-palette-title">{t(command.titleKey)}</span>
                        <span className="command-palette-description">{t(command.descriptionKey)}</span>
                      </span>
                      <Badge size="1" variant="soft">
                        {t(`commandPalette.filters.${command.category}`)}
                      </Badge>
                      <Badge size="1" variant="outline" color="gray">
                        {t(`commandPalette.tags.${tag}`)}
                      </Badge>
                    </Command.Item>
                  );
                })}
              </Command.Group>
            ))}
          </Command.List>
        </Command>
      </Dialog.Content>
    </Dialog.Root>
  );
}
