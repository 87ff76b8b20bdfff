import { Suspense } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";

import type { RulesSection } from "../platform/dialogStore";
import { RuleEditor } from "./editor/RuleEditor";
import { RuleList } from "./list/RuleList";
import { useRulesStore } from "./rulesStore";
import "./list/ruleList.css";
import { lazyPart } from "../ui/lazyPart";

const BypassRulesPage = lazyPart(() =>
  import("./panels/BypassRulesPage").then((m) => ({ default: m.BypassRulesPage })),
);
const DownstreamProxyPage = lazyPart(() =>
  import("./panels/DownstreamProxyPage").then((m) => ({ default: m.DownstreamProxyPage })),
);
const DnsConfigPage = lazyPart(() => import("./panels/DnsConfigPage").then((m) => ({ default: m.DnsConfigPage })));
const RuleSettings = lazyPart(() => import("./settings/RuleSettings").then((m) => ({ default: m.RuleSettings })));

export const RULES_SIDEBAR: ReadonlyArray<{ id: RulesSection; label: string }> = [
  { id: "rules", label: "转发规则" },
  { id: "bypass-rules", label: "Bypass 规则" },
  { id: "downstream-proxy", label: "外部代理规则" },
  { id: "dns", label: "DNS 配置" },
  { id: "settings", label: "设置" },
];

function ForwardRulesSection() {
  const selectedRuleId = useRulesStore((state) => state.selectedRuleId);
  return (
    <Group orientation="horizontal" className="rules-forward">
      <Panel id="rule-list" defaultSize="24%" minSize="25%" maxSize="50%">
        <RuleList />
      </Panel>
      <Separator className="resize-handle vertical" />
      <Panel id="rule-editor" minSize="40%">
        <div style={{ height: "100%", overflow: "auto" }}>
          <RuleEditor ruleId={selectedRuleId} />
        </div>
      </Panel>
    </Group>
  );
}

function SectionBody({ section }: { section: RulesSection }) {
  switch (section) {
    case "rules":
      return <ForwardRulesSection />;
    case "bypass-rules":
      return <BypassRulesPage />;
    case "downstream-proxy":
      return <DownstreamProxyPage />;
    case "dns":
      return <DnsConfigPage />;
    case "settings":
      return <RuleSettings />;
  }
}

// The rules dialog's content: a side bar of sections and the chosen one.
export function RulesContent({
  section,
  onSection,
}: {
  section: RulesSection;
  onSection: (section: RulesSection) => void;
}) {
  return (
    <div className="rules-layout" data-testid="rules-content">
      <nav className="rules-sidebar" aria-label="规则分区">
        {RULES_SIDEBAR.map((item) => (
          <button
            key={item.id}
            type="button"
            aria-current={item.id === section ? "page" : undefined}
            onClick={() => onSection(item.id)}
          >
            {item.label}
          </button>
        ))}
      </nav>
      <div className={section === "rules" ? "rules-content fill" : "rules-content"}>
        <Suspense fallback={null}>
          <SectionBody section={section} />
        </Suspense>
      </div>
    </div>
  );
}
