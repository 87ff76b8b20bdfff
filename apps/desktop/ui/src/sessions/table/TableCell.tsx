import { Badge, Button, Flex, Popover, Text, Tooltip } from "@radix-ui/themes";
import { InfoCircledIcon, LockClosedIcon } from "@radix-ui/react-icons";
import { memo } from "react";
import type { CSSProperties, ReactNode } from "react";

import { requestRulesConfig } from "../../frame/toolbar/dialogStore";
import { ColorCell, NotesCell } from "../actions";
import type { SessionRow } from "../types";
import type { ColumnKey } from "./columns";
import {
  abortReason,
  clientIpText,
  domainText,
  formatDate,
  formatDuration,
  isAwaiting,
  isBreakpointAborted,
  isCancelled,
  isConnectRow,
  isSmallMethod,
  isStreaming,
  isUndecrypted,
  methodColor,
  methodText,
  protocolText,
  ruleActionLabel,
  ruleConditions,
  sizeText,
  statusColor,
  statusOf,
  targetAddr,
  urlText,
} from "./formats";

type BadgeColor = NonNullable<Parameters<typeof Badge>[0]["color"]>;

// One line, cut with an ellipsis, the full value as its tooltip.
function Line({ text, style }: { text: string; style?: CSSProperties }) {
  return (
    <span className="rt-text" title={text} style={style}>
      {text}
    </span>
  );
}

function TipBadge({ color, label, tip, icon }: { color: BadgeColor; label: string; tip: string; icon?: boolean }) {
  return (
    <Tooltip content={tip}>
      <Badge color={color} variant="soft" size="1" className="rt-badge">
        {label}
        {icon && <InfoCircledIcon width={11} height={11} />}
      </Badge>
    </Tooltip>
  );
}

function StatusCell({ row }: { row: SessionRow }) {
  const status = statusOf(row);
  const errmsg = row.errmsg ?? row.error_msg ?? "";
  if (isBreakpointAborted(row) && status > 0) {
    return <TipBadge color={statusColor(status)} label={String(status)} tip={abortReason(errmsg)} icon />;
  }
  if (isCancelled(row)) {
    return <TipBadge color={status > 0 ? statusColor(status) : "gray"} label={status > 0 ? String(status) : "-"} tip={errmsg || "-"} icon />;
  }
  if (row.isError) return <TipBadge color="gray" label="异常" tip={errmsg || "请求异常"} />;
  // One element turning (not the eight animated leaves of the themes'
  // spinner): each animated element becomes a layer of its own.
  if (isStreaming(row) || isAwaiting(row)) return <span className="rt-spinner" aria-label="pending" />;
  if (!(status > 0)) {
    return (
      <Badge color="gray" variant="soft" size="1" className="rt-badge">
        -
      </Badge>
    );
  }
  return (
    <Badge color={statusColor(status)} variant="soft" size="1" className="rt-badge" data-status-color={statusColor(status)}>
      {status}
    </Badge>
  );
}

function RulesCell({ row }: { row: SessionRow }) {
  const rules = row.matched_rules ?? [];
  if (rules.length === 0) return <Line text="-" />;
  return (
    <Popover.Root>
      <Popover.Trigger>
        <Badge asChild color="orange" variant="soft" size="1" className="rt-badge rt-clickable">
          <button type="button" onClick={(event) => event.stopPropagation()}>
            {rules.length}
          </button>
        </Badge>
      </Popover.Trigger>
      <Popover.Content size="1" maxHeight="320px" style={{ overflowY: "auto" }} onClick={(event) => event.stopPropagation()}>
        <Text as="div" size="2" weight="bold" mb="2">
          命中规则
        </Text>
        <Flex direction="column" gap="2">
          {rules.map((rule, index) => (
            <Flex key={`${rule.rule_id}-${index}`} direction="column" gap="1">
              <Flex gap="2" align="center">
                <Button size="1" variant="ghost" onClick={() => requestRulesConfig("rules", rule.rule_id)}>
                  {rule.rule_name || rule.rule_id}
                </Button>
                <Badge size="1" color="orange">
                  {ruleActionLabel(rule.action_type)}
                </Badge>
              </Flex>
              <Text size="1" color="gray">
                {ruleConditions(rule.matched_conditions)}
              </Text>
            </Flex>
          ))}
        </Flex>
      </Popover.Content>
    </Popover.Root>
  );
}

function TargetCell({ row }: { row: SessionRow }) {
  const target = targetAddr(row);
  if (target.viaUpstream) {
    return (
      <Tooltip content="已通过外部代理转发，无法获取目标服务器 IP">
        <span className="rt-text">{target.text}</span>
      </Tooltip>
    );
  }
  if (target.dnsOverride) {
    return (
      <Tooltip content="已应用 DNS 解析覆盖">
        <span className="rt-text" style={{ color: "var(--plum-11)" }}>
          {target.text}
        </span>
      </Tooltip>
    );
  }
  return <Line text={target.text} />;
}

const SMALL_METHOD: CSSProperties = { fontSize: 11 };

function cellContent(key: ColumnKey, row: SessionRow): ReactNode {
  switch (key) {
    case "status":
      return <StatusCell row={row} />;
    case "method": {
      const method = methodText(row);
      return (
        <Text className="rt-text rt-method" color={methodColor(isConnectRow(row) ? "CONNECT" : method) as BadgeColor} weight="medium" style={isSmallMethod(method.toUpperCase()) ? SMALL_METHOD : undefined}>
          {method}
        </Text>
      );
    }
    case "url":
      return <Line text={urlText(row)} />;
    case "rules":
      return <RulesCell row={row} />;
    case "process":
      return <Line text={row.processName || "-"} />;
    case "targetAddr":
      return <TargetCell row={row} />;
    case "type":
      return <Line text={row.resourceType || "-"} />;
    case "size":
      if (isUndecrypted(row)) return <LockClosedIcon aria-label="encrypted" />;
      return <Line text={sizeText(row)} />;
    case "duration":
      if (isStreaming(row)) return <span className="rt-text rt-pulse">加载中...</span>;
      return <Line text={formatDuration(row.durationMs)} />;
    case "time":
      return <Line text={formatDate(row.time)} />;
    case "clientIp":
      return <Line text={clientIpText(row)} />;
    case "colors":
      return <ColorCell session={row} />;
    case "notes":
      return <NotesCell session={row} />;
    case "domain":
      return <Line text={domainText(row)} />;
    case "path":
      return <Line text={row.path || "/"} />;
    case "protocol": {
      const text = protocolText(row);
      return <Line text={text} style={text === "HTTPS" ? { color: "var(--green-11)" } : undefined} />;
    }
  }
}

// Each column's width comes from a CSS variable the table sets once, so a
// resize restyles one element and no row re-renders.
const CELL_STYLES = new Map<ColumnKey, CSSProperties>();
export function cellStyle(key: ColumnKey): CSSProperties {
  let style = CELL_STYLES.get(key);
  if (!style) {
    style = { width: `var(--rt-col-${key})` };
    CELL_STYLES.set(key, style);
  }
  return style;
}

export const TableCell = memo(function TableCell({ columnKey, row }: { columnKey: ColumnKey; row: SessionRow }) {
  return (
    <div className="rt-cell" style={cellStyle(columnKey)} data-col={columnKey} role="gridcell">
      {cellContent(columnKey, row)}
    </div>
  );
});
