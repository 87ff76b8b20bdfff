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

// A cell that is one line of text: the text, cut with an ellipsis, is also
// its tooltip; one element per cell.
interface LineView {
  text: string;
  style?: CSSProperties;
}

const HTTPS_STYLE: CSSProperties = { color: "var(--green-11)" };
const METHOD_STYLES = new Map<string, CSSProperties>();
function methodStyle(color: string, small: boolean): CSSProperties {
  const key = `${color}${small ? "/small" : ""}`;
  let style = METHOD_STYLES.get(key);
  if (!style) {
    style = { color: `var(--${color}-a11)`, fontWeight: 500, ...(small ? SMALL_METHOD : null) };
    METHOD_STYLES.set(key, style);
  }
  return style;
}

function lineOf(key: ColumnKey, row: SessionRow): LineView | null {
  switch (key) {
    case "method": {
      const method = methodText(row);
      return { text: method, style: methodStyle(methodColor(isConnectRow(row) ? "CONNECT" : method), isSmallMethod(method.toUpperCase())) };
    }
    case "url":
      return { text: urlText(row) };
    case "process":
      return { text: row.processName || "-" };
    case "type":
      return { text: row.resourceType || "-" };
    case "size":
      return isUndecrypted(row) ? null : { text: sizeText(row) };
    case "duration":
      return isStreaming(row) ? null : { text: formatDuration(row.durationMs) };
    case "time":
      return { text: formatDate(row.time) };
    case "clientIp":
      return { text: clientIpText(row) };
    case "domain":
      return { text: domainText(row) };
    case "path":
      return { text: row.path || "/" };
    case "protocol": {
      const text = protocolText(row);
      return { text, style: text === "HTTPS" ? HTTPS_STYLE : undefined };
    }
    default:
      return null;
  }
}

function cellContent(key: ColumnKey, row: SessionRow): ReactNode {
  switch (key) {
    case "status":
      return <StatusCell row={row} />;
    case "rules":
      return <RulesCell row={row} />;
    case "targetAddr":
      return <TargetCell row={row} />;
    case "size":
      return <LockClosedIcon aria-label="encrypted" />;
    case "duration":
      return <span className="rt-text rt-pulse">加载中...</span>;
    case "colors":
      return <ColorCell session={row} />;
    case "notes":
      return <NotesCell session={row} />;
    default:
      return null;
  }
}

// What a cell shows, as one string, for the cells whose look follows from a
// few values of the row; null for the others (popovers, editors, tooltips
// with more to them), which compare the row itself. A row moved into another
// row's place re-renders only the cells whose text differs.
export function cellSignature(key: ColumnKey, row: SessionRow): string | null {
  const line = lineOf(key, row);
  if (line) return line.style ? `${line.text}\u0000${String(line.style.color)}\u0000${String(line.style.fontSize)}` : line.text;
  switch (key) {
    case "size":
      return "\u0000lock";
    case "duration":
      return "\u0000streaming";
    case "targetAddr": {
      const target = targetAddr(row);
      return `${target.text}\u0000${target.viaUpstream}\u0000${target.dnsOverride}`;
    }
    case "status": {
      const status = statusOf(row);
      if ((isBreakpointAborted(row) && status > 0) || isCancelled(row)) return null;
      if (row.isError) return `\u0000error\u0000${row.errmsg ?? row.error_msg ?? ""}`;
      if (isStreaming(row) || isAwaiting(row)) return "\u0000pending";
      return status > 0 ? String(status) : "-";
    }
    default:
      return null;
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

export interface TableCellProps {
  columnKey: ColumnKey;
  row: SessionRow;
  // cellSignature(columnKey, row), computed by the row.
  signature: string | null;
}

const sameCell = (prev: TableCellProps, next: TableCellProps) =>
  prev.columnKey === next.columnKey && (prev.row === next.row || (next.signature !== null && prev.signature === next.signature));

export const TableCell = memo(function TableCell({ columnKey, row }: TableCellProps) {
  const line = lineOf(columnKey, row);
  if (line) {
    const style = line.style ? { ...cellStyle(columnKey), ...line.style } : cellStyle(columnKey);
    return (
      <div className="rt-cell rt-line" style={style} data-col={columnKey} role="gridcell" title={line.text}>
        {line.text}
      </div>
    );
  }
  return (
    <div className="rt-cell" style={cellStyle(columnKey)} data-col={columnKey} role="gridcell">
      {cellContent(columnKey, row)}
    </div>
  );
}, sameCell);
