// The TLS tab's rows.
import type { TlsConnectionInfo, TlsInfo } from "../../platform/bindings";

export interface TlsRow {
  label: string;
  value: string;
}

export interface TlsSection {
  title: "Client" | "Server";
  rows: TlsRow[];
}

function text(value: unknown): string {
  if (value === null || value === undefined) return "-";
  const out = String(value).trim();
  return out === "" ? "-" : out;
}

function pad(value: number, width: number): string {
  return String(value).padStart(width, "0");
}

// Local time as HH:MM:SS.mmm; "-" when absent.
export function formatClockTime(ms: number | null | undefined): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return "-";
  const at = new Date(ms);
  return `${pad(at.getHours(), 2)}:${pad(at.getMinutes(), 2)}:${pad(at.getSeconds(), 2)}.${pad(at.getMilliseconds(), 3)}`;
}

function duration(value: number | null | undefined): string {
  return typeof value === "number" && Number.isFinite(value) ? `${value} ms` : "-";
}

function side(title: "Client" | "Server", info: TlsConnectionInfo | null | undefined): TlsSection | null {
  if (!info) return null;
  return {
    title,
    rows: [
      { label: "Version", value: text(info.version) },
      { label: "Cipher", value: text(info.cipher) },
      { label: "ALPN", value: text(info.alpn) },
    ],
  };
}

export function tlsRows(tls: TlsInfo): { rows: TlsRow[]; sections: TlsSection[] } {
  return {
    rows: [
      { label: "SNI", value: text(tls.sni) },
      { label: "Negotiated ALPN", value: text(tls.alpn) },
      { label: "Handshake Duration", value: duration(tls.handshake_duration_ms) },
      { label: "MITM-Free Duration", value: duration(tls.handshake_without_mitm_duration_ms) },
      { label: "Handshake Start", value: formatClockTime(tls.handshake_started_at_ms) },
      { label: "Handshake End", value: formatClockTime(tls.handshake_completed_at_ms) },
    ],
    sections: [side("Client", tls.client), side("Server", tls.server)].filter((s): s is TlsSection => s !== null),
  };
}
