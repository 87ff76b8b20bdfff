import { Badge, Button, Flex, HoverCard, Popover, Text, Tooltip } from "@radix-ui/themes";
import { InfoCircledIcon, LockClosedIcon } from "@radix-ui/react-icons";
import { memo } from "react";
import type { CSSProperties, ReactNode } from "react";

import type { BreakpointHitEvent } from "../../platform/bindings";
import { openBreakpointsForSession } from "../../models/breakpointWindow";
import { requestRulesConfig } from "../../platform/dialogStore";
import { ColorCell, NotesCell } from "../actions";
import { ProcessAppIcon } from "../../ui/icons/icons";
import type { SessionRow } from "../../models/session";
import type { ColumnKey } from "../../models/sessionColumns";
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
  tunnelText,
  urlText,
} from "./formats";
import { fitsColumn } from "./textFit";

// Cells are many and rows come and go at the traffic's pace: their badges,
// spinner and coloured texts are plain elements painted from the theme's
// scales (table.css), with one animation for the whole spinner.
function Pill({ color, children, ...rest }: { color: string; children: ReactNode; [data: `data-${string}`]: string }) {
  return (
    <span className="st-pill" data-color={color} {...rest}>
      {children}
    </span>
  );
}

function Spin() {
  return <span className="st-spinner" role="status" aria-label="pending" />;
}

// One line, cut with an ellipsis, the full value as its tooltip while the
// pointer is over the row (`tips`, TableCell). Clipped only when the column
// could be too narrow for it (textFit.ts).
function Line({ col, text, style, tips }: { col: ColumnKey; text: string; style?: CSSProperties; tips: boolean }) {
  return (
    <span
      className={fitsColumn(col, text) ? "st-text st-fit" : "st-text"}
      title={tips ? text : undefined}
      style={style}
    >
      {text}
    </span>
  );
}

function TipBadge({ color, label, tip, icon }: { color: string; label: string; tip: string; icon?: boolean }) {
  return (
    <Tooltip content={tip}>
      <span className="st-pill" data-color={color}>
        {label}
        {icon && <InfoCircledIcon width={11} height={11} />}
      </span>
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
    return (
      <TipBadge
        color={status > 0 ? statusColor(status) : "gray"}
        label={status > 0 ? String(status) : "-"}
        tip={errmsg || "-"}
        icon
      />
    );
  }
  if (row.isError) return <TipBadge color="gray" label="异常" tip={errmsg || "请求异常"} />;
  if (isConnectRow(row) && !(status > 0) && !isStreaming(row)) {
    const tunnel = tunnelText(row);
    return (
      <span className="st-pill" data-color={tunnel.open ? "cyan" : "gray"} title={tunnel.title} data-tunnel>
        {tunnel.label}
      </span>
    );
  }
  if (isStreaming(row) || isAwaiting(row)) return <Spin />;
  if (!(status > 0)) return <Pill color="gray">-</Pill>;
  return (
    <Pill color={statusColor(status)} data-status-color={statusColor(status)}>
      {String(status)}
    </Pill>
  );
}

// A row held at a breakpoint: a spinner, and on hover the way to the decision.
function BreakpointStatus({ hit, seconds }: { hit: BreakpointHitEvent; seconds: number }) {
  const stage = String(hit.stage).toLowerCase() === "response" ? "响应断点等待决策中" : "请求断点等待决策中";
  return (
    <HoverCard.Root openDelay={150}>
      <HoverCard.Trigger>
        <button
          type="button"
          className="st-bp-status"
          aria-label={stage}
          title={`${stage}：点击打开断点窗口处理`}
          onClick={(event) => {
            event.stopPropagation();
            if (hit.session_id) openBreakpointsForSession(hit.session_id);
          }}
        >
          <Spin />
          <span className="st-bp-hint">点击处理</span>
        </button>
      </HoverCard.Trigger>
      <HoverCard.Content size="1" onClick={(event) => event.stopPropagation()}>
        <Button size="1" color="amber" onClick={() => hit.session_id && openBreakpointsForSession(hit.session_id)}>
          {stage} {seconds}s
        </Button>
      </HoverCard.Content>
    </HoverCard.Root>
  );
}

function RulesCell({ row, tips }: { row: SessionRow; tips: boolean }) {
  const rules = row.matched_rules ?? [];
  if (rules.length === 0) return <Line col="rules" text="-" tips={tips} />;
  return (
    <Popover.Root>
      <Popover.Trigger>
        <Badge asChild color="orange" variant="soft" size="1" className="st-badge st-clickable">
          <button type="button" onClick={(event) => event.stopPropagation()}>
            {rules.length}
          </button>
        </Badge>
      </Popover.Trigger>
      <Popover.Content
        size="1"
        maxHeight="320px"
        style={{ overflowY: "auto" }}
        onClick={(event) => event.stopPropagation()}
      >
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

function TargetCell({ target }: { target: ReturnType<typeof targetAddr> }) {
  if (target.viaUpstream) {
    return (
      <Tooltip content="已通过外部代理转发，无法获取目标服务器 IP">
        <span className="st-text">{target.text}</span>
      </Tooltip>
    );
  }
  return (
    <Tooltip content="已应用 DNS 解析覆盖">
      <span className="st-text" style={{ color: "var(--plum-11)" }}>
        {target.text}
      </span>
    </Tooltip>
  );
}

const SMALL_METHOD: CSSProperties = { fontSize: 11 };

// A plain text comes back as a string: its cell holds it alone (TableCell).
function cellContent(key: ColumnKey, row: SessionRow, tips: boolean): ReactNode {
  switch (key) {
    case "status":
      return <StatusCell row={row} />;
    case "method": {
      const method = methodText(row);
      return (
        <span
          className={fitsColumn("method", method) ? "st-text st-method st-fit" : "st-text st-method"}
          data-color={methodColor(isConnectRow(row) ? "CONNECT" : method)}
          style={isSmallMethod(method.toUpperCase()) ? SMALL_METHOD : undefined}
        >
          {method}
        </span>
      );
    }
    case "url":
      return urlText(row);
    case "rules":
      return <RulesCell row={row} tips={tips} />;
    case "process":
      return row.processName ? <ProcessAppIcon iconPath={row.processIconPath} name={row.processName} /> : "-";
    case "targetAddr": {
      const target = targetAddr(row);
      return target.viaUpstream || target.dnsOverride ? <TargetCell target={target} /> : target.text;
    }
    case "type":
      return row.resourceType || "-";
    case "size":
      if (isUndecrypted(row)) return <LockClosedIcon aria-label="encrypted" />;
      return sizeText(row);
    case "duration":
      if (isStreaming(row)) return <span className="st-text st-pulse">加载中...</span>;
      return formatDuration(row.durationMs);
    case "time":
      return formatDate(row.time);
    case "clientIp":
      return clientIpText(row);
    case "colors":
      return <ColorCell session={row} />;
    case "notes":
      return <NotesCell session={row} />;
    case "domain":
      return domainText(row);
    case "path":
      return row.path || "/";
    case "protocol": {
      const text = protocolText(row);
      return (
        <Line
          col="protocol"
          text={text}
          style={text === "HTTPS" ? { color: "var(--green-11)" } : undefined}
          tips={tips}
        />
      );
    }
  }
}

// Each column's width comes from a CSS variable the table sets once, so a
// resize restyles one element and no row re-renders. The body's cells take
// it from table.css by their column rather than from a style of their own:
// cells without one share their computed style, and a new row's cells are
// styled from a cache instead of one by one.
const CELL_STYLES = new Map<ColumnKey, CSSProperties>();
export function cellStyle(key: ColumnKey): CSSProperties {
  let style = CELL_STYLES.get(key);
  if (!style) {
    style = { width: `var(--st-col-${key})` };
    CELL_STYLES.set(key, style);
  }
  return style;
}

// The columns that show only a text (or a small icon): the text cuts itself
// off, so the cell needs no clip of its own.
const TEXT_ONLY: ReadonlySet<ColumnKey> = new Set<ColumnKey>([
  "method",
  "process",
  "url",
  "targetAddr",
  "type",
  "size",
  "duration",
  "time",
  "clientIp",
  "domain",
  "path",
  "protocol",
]);

export interface HeldAt {
  hit: BreakpointHitEvent;
  seconds: number;
}

// A text's tooltip is set only on the row under the pointer (`tips`): a
// changed title restyles its element (the browser's own style sheet has
// rules on it), and a screen of new rows would otherwise restyle every cell
// for a tooltip nobody is looking at.
export const TableCell = memo(function TableCell({
  columnKey,
  row,
  held,
  tips = false,
}: {
  columnKey: ColumnKey;
  row: SessionRow;
  held?: HeldAt | null;
  tips?: boolean;
}) {
  const content =
    held && columnKey === "status" ? (
      <BreakpointStatus hit={held.hit} seconds={held.seconds} />
    ) : (
      cellContent(columnKey, row, tips)
    );
  // A plain text is the cell's own, cut with an ellipsis, the full value as
  // its tooltip: one element less a cell.
  if (typeof content === "string") {
    const className = fitsColumn(columnKey, content) ? "st-cell st-line st-fit" : "st-cell st-line";
    return (
      <div className={className} data-col={columnKey} role="gridcell" title={tips ? content : undefined}>
        {content}
      </div>
    );
  }
  return (
    <div className={TEXT_ONLY.has(columnKey) ? "st-cell" : "st-cell st-clip"} data-col={columnKey} role="gridcell">
      {content}
    </div>
  );
});
