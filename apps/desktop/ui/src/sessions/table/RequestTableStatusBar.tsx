import { Badge, Flex, IconButton, Tooltip } from "@radix-ui/themes";
import { CopyIcon, TargetIcon } from "@radix-ui/react-icons";
import { memo } from "react";
import { toast } from "sonner";

import { requestRulesConfig } from "../../platform/dialogStore";
import type { SessionRow } from "../../models/session";
import { isGlobalDns, upstreamProxyAddr } from "./formats";
import { MAX_RULE_CARDS, moreCardsTitle, ruleCards, splitUrl } from "./statusBar";

export const SCROLL_TO_SELECTED_EVENT = "scroll-to-selected-session";

async function copy(text: string, what: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(`已复制 ${what}`);
  } catch (error) {
    console.error("复制失败:", error);
    toast.error("复制失败");
  }
}

function UrlView({ url }: { url: string }) {
  const parts = splitUrl(url);
  if (!parts)
    return (
      <span className="st-status-url st-text" title={url}>
        {url}
      </span>
    );
  return (
    <span className="st-status-url st-text" title={url}>
      <span style={parts.scheme === "https" ? { color: "var(--pink-11)" } : undefined}>{parts.scheme}</span>
      <span>://</span>
      <button type="button" className="st-url-part" onClick={() => void copy(parts.authority, "Host")}>
        {parts.authority}
      </button>
      {parts.path && (
        <button type="button" className="st-url-part" onClick={() => void copy(parts.path, "Path")}>
          {parts.path}
        </button>
      )}
      {parts.query && (
        <button type="button" className="st-url-part st-url-query" onClick={() => void copy(parts.query, "Query")}>
          {parts.query}
        </button>
      )}
    </span>
  );
}

// The line under the table for the selected row: its URL (each part copies),
// the DNS, rule and upstream proxy markers, and the locate button.
export const RequestTableStatusBar = memo(function RequestTableStatusBar({ row }: { row: SessionRow | null }) {
  const url = row ? row.request?.url || row.url || "" : "";
  const cards = row ? ruleCards(row.matched_rules) : [];
  const upstream = row ? upstreamProxyAddr(row) : null;
  return (
    <Flex className="st-status-bar" align="center" gap="2" data-testid="request-table-status-bar">
      <Flex className="st-status-left" align="center" gap="1">
        {row && url !== "" && (
          <>
            <UrlView url={url} />
            <Tooltip content="复制 URL">
              <IconButton size="1" variant="ghost" aria-label="复制 URL" onClick={() => void copy(url, "URL")}>
                <CopyIcon />
              </IconButton>
            </Tooltip>
          </>
        )}
      </Flex>
      <Flex className="st-status-right" align="center" gap="2">
        {row && isGlobalDns(row) && (
          <Badge asChild color="plum" size="1" className="st-clickable">
            <button type="button" onClick={() => requestRulesConfig("dns")}>
              已命中DNS配置
            </button>
          </Badge>
        )}
        {cards.slice(0, MAX_RULE_CARDS).map((card, index) => (
          <Badge
            key={`${card.ruleId}-${index}`}
            asChild
            color="orange"
            variant="soft"
            size="1"
            className="st-clickable"
          >
            <button
              type="button"
              title={card.hint ?? card.ruleName}
              onClick={() => requestRulesConfig("rules", card.ruleId)}
            >
              {card.label}
            </button>
          </Badge>
        ))}
        {cards.length > MAX_RULE_CARDS && <span title={moreCardsTitle(cards.length - MAX_RULE_CARDS)}>...</span>}
        {upstream && (
          <Badge asChild color="cyan" variant="soft" size="1" className="st-clickable">
            <button type="button" title="打开外部代理配置" onClick={() => requestRulesConfig("downstream-proxy")}>
              {`Downstream Proxy: ${upstream}`}
            </button>
          </Badge>
        )}
        <Tooltip content="定位到选中的请求">
          <IconButton
            size="1"
            variant="ghost"
            aria-label="定位到选中的请求"
            onClick={() => window.dispatchEvent(new Event(SCROLL_TO_SELECTED_EVENT))}
          >
            <TargetIcon />
          </IconButton>
        </Tooltip>
      </Flex>
    </Flex>
  );
});
