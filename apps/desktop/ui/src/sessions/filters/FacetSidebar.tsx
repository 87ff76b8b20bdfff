// The side list of statistics facets on the left of the main screen: the
// saved/colour/note pills, the domains with their icons, and the source apps,
// client IPs, matched rules and DNS sources, each with its count.
import { Button, IconButton, TextField } from "@radix-ui/themes";
import { ChevronDownIcon, ChevronRightIcon, Cross2Icon, MagnifyingGlassIcon } from "@radix-ui/react-icons";
import { memo, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { ReactNode } from "react";

import "./filters.css";

import { useSessionStore } from "../sessionStore";
import type { SessionStoreState, StatItem } from "../types";
import { DNS_SOURCE_LABELS } from "./constants";
import { isFilterActive, pickFilterState, searchOptions, sortStats } from "./filters";
import { createFlashBoard, flashKey } from "./flash";
import type { FlashBoard } from "./flash";
import { DomainFaviconIcon, ProcessAppGlyph } from "../../ui/icons/icons";
import { OptionRow } from "./OptionRow";
import { useLanguage } from "../../models/preferences/I18nProvider";
import type { Language } from "../../models/preferences/translations";

// The sidebar's English words in the chosen language (Spanish and French
// read the English ones): in Chinese they join the screen's Chinese texts.
const SIDEBAR_TEXTS = {
  en: {
    title: "FILTERS",
    clearAll: "Clear all",
    saved: "Saved",
    color: "Color",
    note: "Note",
    domain: "Domain",
    searchDomain: "Search domain...",
    sourceApp: "Source App",
    clientIp: "Client IP",
    rules: "Rules",
    dns: "DNS",
  },
  zh: {
    title: "筛选",
    clearAll: "全部清除",
    saved: "已保存",
    color: "颜色",
    note: "备注",
    domain: "域名",
    searchDomain: "搜索域名...",
    sourceApp: "来源应用",
    clientIp: "客户端 IP",
    rules: "规则",
    dns: "DNS",
  },
};
export function sidebarTexts(language: Language) {
  return language === "zh" ? SIDEBAR_TEXTS.zh : SIDEBAR_TEXTS.en;
}

const board: FlashBoard = createFlashBoard();

// Feeds the flash board from the store's queue while the side list is shown.
function useFlashFeed() {
  useEffect(() => {
    board.startAfter(useSessionStore.getState().sidebarEntryFlashSeq);
    return useSessionStore.subscribe((state, previous) => {
      if (state.sidebarEntryFlashQueue !== previous.sidebarEntryFlashQueue) board.take(state.sidebarEntryFlashQueue);
    });
  }, []);
}

function useFlash(key: string | null) {
  const flash = useSyncExternalStore(
    (listener) => (key === null ? () => {} : board.subscribe(key, listener)),
    () => (key === null ? null : board.current(key)),
  );
  useEffect(() => {
    if (!flash || key === null) return;
    const timer = window.setTimeout(() => board.expire(key), board.remaining(flash) + 20);
    return () => window.clearTimeout(timer);
  }, [flash, key]);
  return flash && board.remaining(flash) > 0 ? flash : null;
}

type Row = StatItem & { iconPath?: string | null };

const FacetRow = memo(function FacetRow({
  item,
  checked,
  onToggle,
  flashKind,
  icon,
}: {
  item: Row;
  checked: boolean;
  onToggle: (value: string) => void;
  flashKind?: "domain" | "process" | "device";
  icon?: ReactNode;
}) {
  const flash = useFlash(flashKind ? flashKey(flashKind, String(item.value)) : null);
  return (
    <OptionRow
      className="facet-row"
      value={String(item.value)}
      label={item.label}
      count={item.count}
      checked={checked}
      onToggle={onToggle}
      icon={icon}
    >
      {flash && <span key={flash.token} className="facet-row-flash" data-testid="facet-flash" />}
    </OptionRow>
  );
});

function FacetList({
  items,
  selection,
  onToggle,
  empty,
  flashKind,
  icon,
  label,
}: {
  items: readonly Row[];
  selection: readonly string[];
  onToggle: (value: string) => void;
  empty: string;
  flashKind?: "domain" | "process" | "device";
  icon?: (item: Row) => ReactNode;
  label: string;
}) {
  const selected = useMemo(() => new Set(selection), [selection]);
  if (items.length === 0) return <div className="filter-empty">{empty}</div>;
  return (
    <div className="facet-list" role="group" aria-label={label}>
      {items.map((item) => (
        <FacetRow
          key={item.value}
          item={item}
          checked={selected.has(String(item.value))}
          onToggle={onToggle}
          flashKind={flashKind}
          icon={icon?.(item)}
        />
      ))}
    </div>
  );
}

function Section({ title, initiallyOpen, children }: { title: string; initiallyOpen: boolean; children: ReactNode }) {
  const [open, setOpen] = useState(initiallyOpen);
  return (
    <section className="facet-section">
      <button type="button" className="facet-section-title" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDownIcon /> : <ChevronRightIcon />}
        {title}
      </button>
      {open && children}
    </section>
  );
}

const PILLS: readonly { key: string; label: "saved" | "color" | "note" }[] = [
  { key: "save", label: "saved" },
  { key: "colors", label: "color" },
  { key: "notes", label: "note" },
];

function Pill({ pillKey, label }: { pillKey: string; label: string }) {
  const active = useSessionStore((state) => state.selectedSidebarFilter === pillKey);
  const token = useSessionStore((state) => state.sidebarFlashTokens[pillKey]);
  const onClick = () => {
    const store = useSessionStore.getState();
    store.setViewMode("all");
    store.toggleSidebarFilter(pillKey);
  };
  return (
    <button type="button" className="facet-pill" data-active={active} aria-pressed={active} onClick={onClick}>
      {/* A new token replays the lift. */}
      <span key={token ?? 0} className="facet-pill-lift" data-flash={token !== undefined && token > 0}>
        {label}
      </span>
    </button>
  );
}

const anyFilterActive = (state: SessionStoreState) => isFilterActive(pickFilterState(state));

function sortedStats<T extends StatItem>(pick: (state: SessionStoreState) => readonly T[]) {
  return function useSorted(): readonly T[] {
    const items = useSessionStore(pick);
    return useMemo(() => sortStats(items), [items]);
  };
}

const useDomainStats = sortedStats((s) => s.domainStats);
const useProcessStats = sortedStats((s) => s.processStats);
const useDeviceStats = sortedStats((s) => s.deviceStats);
const useRuleStats = sortedStats((s) => s.matchedRuleStats);

function useDnsStats(): readonly StatItem[] {
  const items = useSessionStore((s) => s.dnsSourceStats);
  return useMemo(
    () =>
      sortStats(
        items
          .filter((item) => item.value !== "system_resolver")
          .map((item) => ({ ...item, label: DNS_SOURCE_LABELS[item.value] ?? item.label })),
      ),
    [items],
  );
}

const domainIcon = (item: Row) => <DomainFaviconIcon domain={String(item.value)} size={16} />;
const processIcon = (item: Row) => <ProcessAppGlyph iconPath={item.iconPath} label={item.label} size={16} decorative />;

export function FacetSidebar() {
  useFlashFeed();
  const active = useSessionStore(anyFilterActive);
  const [domainSearch, setDomainSearch] = useState("");
  const domains = useDomainStats();
  const shownDomains = useMemo(() => searchOptions(domains, domainSearch), [domains, domainSearch]);
  const processes = useProcessStats();
  const devices = useDeviceStats();
  const rules = useRuleStats();
  const dns = useDnsStats();
  const selectedDomains = useSessionStore((s) => s.selectedDomains);
  const selectedProcesses = useSessionStore((s) => s.selectedProcesses);
  const selectedDevices = useSessionStore((s) => s.selectedDevices);
  const selectedRules = useSessionStore((s) => s.selectedMatchedRuleIds);
  const selectedDns = useSessionStore((s) => s.selectedDnsSources);
  const toggleDomain = useSessionStore((s) => s.toggleDomainFilter);
  const toggleProcess = useSessionStore((s) => s.toggleProcessFilter);
  const toggleDevice = useSessionStore((s) => s.toggleDeviceFilter);
  const toggleRule = useSessionStore((s) => s.toggleMatchedRuleFilter);
  const toggleDns = useSessionStore((s) => s.toggleDnsSourceFilter);

  const text = sidebarTexts(useLanguage() ?? "en");
  const clearAll = () => {
    const store = useSessionStore.getState();
    store.clearAllFilters();
    store.setViewMode("all");
    setDomainSearch("");
  };

  return (
    <div className="facet-sidebar" data-testid="facet-sidebar">
      <div className="facet-header">
        <span className="facet-header-title">{text.title}</span>
        <Button size="1" variant="ghost" disabled={!active} onClick={clearAll}>
          {text.clearAll}
        </Button>
      </div>
      <div className="facet-pills">
        {PILLS.map((pill) => (
          <Pill key={pill.key} pillKey={pill.key} label={text[pill.label]} />
        ))}
      </div>
      <section className="facet-section">
        <div className="facet-section-title static">{text.domain}</div>
        <TextField.Root
          size="1"
          placeholder={text.searchDomain}
          value={domainSearch}
          onChange={(event) => setDomainSearch(event.target.value)}
        >
          <TextField.Slot>
            <MagnifyingGlassIcon />
          </TextField.Slot>
          {domainSearch !== "" && (
            <TextField.Slot>
              <IconButton
                size="1"
                variant="ghost"
                color="gray"
                aria-label="清除搜索"
                onClick={() => setDomainSearch("")}
              >
                <Cross2Icon />
              </IconButton>
            </TextField.Slot>
          )}
        </TextField.Root>
        <FacetList
          label={text.domain}
          items={shownDomains}
          selection={selectedDomains}
          onToggle={toggleDomain}
          empty={domains.length === 0 ? "暂无域名数据" : "未找到匹配域名"}
          flashKind="domain"
          icon={domainIcon}
        />
      </section>
      <Section title={text.sourceApp} initiallyOpen>
        <FacetList
          label={text.sourceApp}
          items={processes}
          selection={selectedProcesses}
          onToggle={toggleProcess}
          empty="暂无来源应用数据"
          flashKind="process"
          icon={processIcon}
        />
      </Section>
      <Section title={text.clientIp} initiallyOpen>
        <FacetList
          label={text.clientIp}
          items={devices}
          selection={selectedDevices}
          onToggle={toggleDevice}
          empty="暂无客户端数据"
          flashKind="device"
        />
      </Section>
      <Section title={text.rules} initiallyOpen={false}>
        <FacetList
          label={text.rules}
          items={rules}
          selection={selectedRules}
          onToggle={toggleRule}
          empty="暂无命中规则"
        />
      </Section>
      <Section title={text.dns} initiallyOpen={false}>
        <FacetList label={text.dns} items={dns} selection={selectedDns} onToggle={toggleDns} empty="暂无 DNS 命中" />
      </Section>
    </div>
  );
}
