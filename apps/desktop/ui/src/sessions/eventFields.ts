// What a completed session's record says of its rules and its client, read
// as the views want it.
import type { ConnectionRow, SessionRow } from "../models/session";
import { filledText, parseInteger } from "./rowMapping";

export interface NormalizedMatchedRule {
  rule_id: string;
  rule_name: string | null;
  matched_conditions: string[];
  action_type: string | null;
}

// Rules as the views read them: a bare text is a rule of that id and name;
// an object needs a non-blank rule_id; anything else is dropped.
export function normalizeMatchedRules(value: unknown): NormalizedMatchedRule[] {
  if (!Array.isArray(value)) return [];
  const out: NormalizedMatchedRule[] = [];
  for (const entry of value) {
    if (typeof entry === "string") {
      const id = entry.trim();
      if (id !== "") out.push({ rule_id: id, rule_name: id, matched_conditions: [], action_type: null });
      continue;
    }
    if (!entry || typeof entry !== "object") continue;
    const rule = entry as Record<string, unknown>;
    const id = typeof rule.rule_id === "string" ? rule.rule_id.trim() : "";
    if (id === "") continue;
    const name = typeof rule.rule_name === "string" && rule.rule_name.trim() !== "" ? rule.rule_name.trim() : null;
    out.push({
      rule_id: id,
      rule_name: name,
      matched_conditions: Array.isArray(rule.matched_conditions)
        ? rule.matched_conditions.filter((c): c is string => typeof c === "string")
        : [],
      action_type: typeof rule.action_type === "string" ? rule.action_type : null,
    });
  }
  return out;
}

export interface ClientIdentity {
  clientIp: string | null;
  processName: string | null;
  processId: number | null;
}

// The event's value, else the row's, else the connection's; blanks count as
// absent throughout.
export function resolveClientIdentity(
  event: { client_ip?: unknown; process_name?: unknown; process_id?: unknown },
  row: SessionRow | undefined,
  connection: ConnectionRow | null | undefined,
): ClientIdentity {
  const process = connection?.clientProcessInfo ?? null;
  return {
    clientIp: filledText(event.client_ip) ?? filledText(row?.clientIp) ?? filledText(connection?.clientIp) ?? null,
    processName: filledText(event.process_name) ?? filledText(row?.processName) ?? filledText(process?.name) ?? null,
    processId: parseInteger(event.process_id) ?? parseInteger(row?.processId) ?? parseInteger(process?.pid) ?? null,
  };
}
