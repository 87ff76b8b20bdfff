// The timing waterfall: stage values from a row's timing record and the
// geometry of their bars.
import type { Timing } from "../../platform/bindings";

export type TimingStageKey = "dnsLookup" | "tcpConnection" | "tlsHandshake" | "waiting" | "download" | "ttfb";

export interface MetricConfig {
  key: TimingStageKey;
  label: string;
  color: string;
  group: "connection" | "transfer" | "summary";
  inWaterfall: boolean;
}

export const metricConfigs: readonly MetricConfig[] = [
  { key: "dnsLookup", label: "DNS lookup", color: "#3B82F6", group: "connection", inWaterfall: true },
  { key: "tcpConnection", label: "Initial connection", color: "#F59E0B", group: "connection", inWaterfall: true },
  { key: "tlsHandshake", label: "TLS handshake", color: "#A855F7", group: "connection", inWaterfall: true },
  { key: "waiting", label: "Waiting (server response)", color: "#10B981", group: "connection", inWaterfall: true },
  { key: "download", label: "Content download", color: "#3B82F6", group: "transfer", inWaterfall: true },
  { key: "ttfb", label: "TTFB (request start → first byte)", color: "#047857", group: "summary", inWaterfall: false },
];

export type StageValues = Record<TimingStageKey, number>;

function ms(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

export function stageValues(timing: Partial<Timing> | null | undefined): StageValues {
  const dns = ms(timing?.dns_ms);
  const tcp = ms(timing?.tcp_ms);
  const tls = ms(timing?.tls_ms);
  const ttfb = ms(timing?.ttfb_ms);
  return {
    dnsLookup: dns,
    tcpConnection: tcp,
    tlsHandshake: tls,
    waiting: Math.max(0, ttfb - dns - tcp - tls),
    download: ms(timing?.download_ms),
    ttfb,
  };
}

export interface WaterfallBar {
  key: TimingStageKey;
  label: string;
  color: string;
  value: number;
  // Start and length as shares (0..1) of the sum of the stages.
  start: number;
  width: number;
  // A stage of 0 is drawn 2 px wide at 40 % opacity.
  empty: boolean;
}

export function waterfallBars(values: StageValues): WaterfallBar[] {
  const stages = metricConfigs.filter((config) => config.inWaterfall);
  const sum = stages.reduce((total, config) => total + values[config.key], 0);
  let offset = 0;
  return stages.map((config) => {
    const value = values[config.key];
    const bar: WaterfallBar = {
      key: config.key,
      label: config.label,
      color: config.color,
      value,
      start: sum > 0 ? offset / sum : 0,
      width: sum > 0 ? value / sum : 0,
      empty: value <= 0,
    };
    offset += value;
    return bar;
  });
}

// Under 1 ms in whole microseconds, under 1000 ms in ms, else in seconds.
export function formatTimingValue(valueMs: number): string {
  const value = Number.isFinite(valueMs) && valueMs > 0 ? valueMs : 0;
  if (value < 1) return `${Math.round(value * 1000)} μs`;
  if (value < 1000) return `${value.toFixed(2)} ms`;
  return `${(value / 1000).toFixed(2)} s`;
}
