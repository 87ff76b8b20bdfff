// The body capture thresholds as the Advanced tab shows them: megabytes in the
// inputs, bytes in the configuration.

export const BYTES_PER_MB = 1048576;
export const THRESHOLD_REFUSED = "阈值必须是大于 0 的数字(单位 MB)";

// The text an input shows for a configured byte count: whole megabytes as
// they are, fractions to at most six places.
export function formatMb(bytes: number): string {
  const mb = bytes / BYTES_PER_MB;
  return String(Number.isInteger(mb) ? mb : Number(mb.toFixed(6)));
}

// Bytes for a typed megabyte value (MB times 1048576, rounded), or null when
// it is not a number above 0. A value that rounds to no byte at all, or past
// what the configuration can hold exactly, is refused too: the backend would
// read 0 as "use the default".
export function bytesFromMb(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const mb = Number(trimmed);
  if (!Number.isFinite(mb) || mb <= 0) return null;
  const bytes = Math.round(mb * BYTES_PER_MB);
  if (bytes < 1 || !Number.isSafeInteger(bytes)) return null;
  return bytes;
}

// The byte count of an input: the configured count while the input still
// shows it unchanged (its text is rounded), else the typed value.
function inputBytes(text: string, configured: number): number | null {
  if (text.trim() === formatMb(configured)) return configured;
  return bytesFromMb(text);
}

export type ThresholdCheck =
  { ok: true; requestBytes: number; responseBytes: number; changed: boolean } | { ok: false; message: string };

// Both inputs at once: refused when either is not above 0; `changed` when at
// least one differs from the configuration.
export function checkThresholds(
  requestText: string,
  responseText: string,
  configured: { requestBytes: number; responseBytes: number },
): ThresholdCheck {
  const requestBytes = inputBytes(requestText, configured.requestBytes);
  const responseBytes = inputBytes(responseText, configured.responseBytes);
  if (requestBytes === null || responseBytes === null) return { ok: false, message: THRESHOLD_REFUSED };
  const changed = requestBytes !== configured.requestBytes || responseBytes !== configured.responseBytes;
  return { ok: true, requestBytes, responseBytes, changed };
}
