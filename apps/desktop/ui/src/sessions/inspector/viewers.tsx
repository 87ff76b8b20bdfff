// The inspector's read-only viewers: headers, cookies, TLS and timing.
import { Badge, Flex, Text, Tooltip } from "@radix-ui/themes";

import type { Timing, TlsInfo } from "../../platform/bindings";
import { cookieExpiryText, cookieFlags, type ParsedCookie, type RequestCookie } from "./cookies";
import { displayHeaderName, type HeaderEntry } from "../../ui/body/headers";
import { formatTimingValue, stageValues, waterfallBars } from "./timing";
import { tlsRows } from "./tls";

export function EmptyState({ text }: { text: string }) {
  return (
    <Flex className="inspector-empty" align="center" justify="center" p="4">
      <Text size="2" color="gray">
        {text}
      </Text>
    </Flex>
  );
}

// `rawNames`: names as they came (query parameters), not in header form.
export function HeaderViewer({
  entries,
  empty,
  rawNames = false,
}: {
  entries: HeaderEntry[];
  empty: string;
  rawNames?: boolean;
}) {
  if (entries.length === 0) return <EmptyState text={empty} />;
  return (
    <table className="kv-table" data-testid="header-viewer">
      <tbody>
        {entries.map((entry) => (
          <tr key={entry.index}>
            <th className="kv-name" scope="row">
              {rawNames ? entry.name : displayHeaderName(entry.name)}
            </th>
            <td className="kv-value">{entry.value}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function CookieViewer({ cookies }: { cookies: RequestCookie[] }) {
  if (cookies.length === 0) return <EmptyState text="无 Cookies" />;
  return (
    <table className="grid-table">
      <thead>
        <tr>
          <th style={{ width: "40%" }}>Name</th>
          <th>Value</th>
        </tr>
      </thead>
      <tbody>
        {cookies.map((cookie, index) => (
          <tr key={index}>
            <td>{cookie.name}</td>
            <td className="kv-value">{cookie.value}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function SetCookieViewer({ cookies }: { cookies: ParsedCookie[] }) {
  if (cookies.length === 0) return <EmptyState text="无 Set-Cookies" />;
  return (
    <table className="grid-table" data-testid="set-cookie-viewer">
      <thead>
        <tr>
          <th style={{ width: "20%" }}>Name</th>
          <th style={{ width: "25%" }}>Value</th>
          <th style={{ width: "15%" }}>Domain</th>
          <th style={{ width: "10%" }}>Path</th>
          <th style={{ width: "15%" }}>Expires</th>
          <th style={{ width: "15%" }}>Flags</th>
        </tr>
      </thead>
      <tbody>
        {cookies.map((cookie, index) => {
          const flags = cookieFlags(cookie);
          return (
            <tr key={index}>
              <td>{cookie.name}</td>
              <td className="kv-value">{cookie.value}</td>
              <td>{cookie.domain || "-"}</td>
              <td>{cookie.path || "-"}</td>
              <td>{cookieExpiryText(cookie)}</td>
              <td>
                {flags.length === 0 ? (
                  "-"
                ) : (
                  <Flex gap="1" wrap="wrap">
                    {flags.map((flag) => (
                      <Badge key={flag} size="1" variant="soft">
                        {flag}
                      </Badge>
                    ))}
                  </Flex>
                )}
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

export function TlsInfoViewerV3({ tls }: { tls: TlsInfo | null | undefined }) {
  if (!tls) return <EmptyState text="无 TLS 信息" />;
  const { rows, sections } = tlsRows(tls);
  return (
    <div className="tls-viewer" data-testid="tls-viewer">
      <table className="kv-table">
        <tbody>
          {rows.map((row) => (
            <tr key={row.label}>
              <th className="kv-name" scope="row">
                {row.label}
              </th>
              <td className="kv-value">{row.value}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {sections.map((section) => (
        <div key={section.title} className="tls-section">
          <Text as="div" size="2" weight="bold" mt="2" mb="1">
            {section.title}
          </Text>
          <table className="kv-table">
            <tbody>
              {section.rows.map((row) => (
                <tr key={row.label}>
                  <th className="kv-name" scope="row">
                    {row.label}
                  </th>
                  <td className="kv-value">{row.value}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ))}
    </div>
  );
}

export function HTTPTimingViewer({
  timing,
  method,
}: {
  timing: Partial<Timing> | null | undefined;
  method: string | undefined;
}) {
  if ((method ?? "").toUpperCase() === "CONNECT") return <EmptyState text="暂无性能数据" />;
  const bars = waterfallBars(stageValues(timing));
  return (
    <div className="timing-viewer" data-testid="timing-viewer">
      <Flex justify="between" className="timing-heading">
        <Text size="2" weight="bold">
          Response Timing
        </Text>
        <Text size="1" color="gray">
          DURATION
        </Text>
      </Flex>
      {bars.map((bar) => (
        <div className="timing-row" key={bar.key} data-stage={bar.key}>
          <span className="timing-label">{bar.label}</span>
          <span className="timing-track">
            <Tooltip content={formatTimingValue(bar.value)}>
              <span
                className="timing-bar"
                style={{
                  left: `${bar.start * 100}%`,
                  width: bar.empty ? "2px" : `${bar.width * 100}%`,
                  opacity: bar.empty ? 0.4 : 1,
                  background: bar.color,
                }}
              />
            </Tooltip>
          </span>
          <span className="timing-value">{formatTimingValue(bar.value)}</span>
        </div>
      ))}
      <div className="timing-row timing-total">
        <span className="timing-label">Total</span>
        <span className="timing-track" />
        <span className="timing-value">{formatTimingValue(timing?.total_ms ?? 0)}</span>
      </div>
    </div>
  );
}
