// The advanced conditions of a match: the port as text (single, range or
// list), the methods, and the query and header conditions.
import { Button, Flex, Text, TextField } from "@radix-ui/themes";
import { useEffect, useState } from "react";

import type { RuleMatchConfig } from "../../../platform/bindings";
import { parsePortText, portToText } from "../model/checks";
import { EntryTable } from "./EntryTable";

const METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"];

function methodList(match: RuleMatchConfig): string[] {
  const v = match.method?.value;
  if (v === undefined || v === null) return [];
  return Array.isArray(v) ? v : [v];
}

export interface PortField {
  text: string;
  error: string | null;
  setText: (text: string) => void;
  commit: () => void;
}

// The port field's text and its problem, kept by the matcher editor so that
// they outlast the advanced mode being closed; the text follows the port the
// addresses set.
export function usePortField(match: RuleMatchConfig, putMatch: (next: RuleMatchConfig) => boolean): PortField {
  const [text, setText] = useState(portToText(match.port));
  const [error, setError] = useState<string | null>(null);
  const portShown = portToText(match.port);
  useEffect(() => {
    setText(portShown);
    setError(null);
  }, [portShown]);

  const commit = () => {
    const parsed = parsePortText(text);
    if ("error" in parsed) {
      setError(parsed.error);
      return;
    }
    setError(null);
    const next = { ...match };
    if (parsed.port) next.port = parsed.port;
    else delete next.port;
    putMatch(next);
  };
  return { text, error, setText, commit };
}

function MethodButtons({
  match,
  readOnly,
  putMatch,
}: {
  match: RuleMatchConfig;
  readOnly: boolean;
  putMatch: (next: RuleMatchConfig) => boolean;
}) {
  return (
    <Flex gap="1" wrap="wrap">
      {METHODS.map((m) => {
        const selected = methodList(match);
        const on = selected.includes(m);
        return (
          <Button
            key={m}
            size="1"
            variant={on ? "solid" : "outline"}
            aria-pressed={on}
            disabled={readOnly}
            onClick={() => {
              const list = on ? selected.filter((x) => x !== m) : [...selected, m];
              const next = { ...match };
              if (list.length === 0) delete next.method;
              else if (list.length === 1) next.method = { type: "single", value: list[0]! };
              else next.method = { type: "list", value: list };
              putMatch(next);
            }}
          >
            {m}
          </Button>
        );
      })}
    </Flex>
  );
}

export function AdvancedMatch({
  match,
  readOnly,
  port,
  putMatch,
}: {
  match: RuleMatchConfig;
  readOnly: boolean;
  port: PortField;
  putMatch: (next: RuleMatchConfig) => boolean;
}) {
  return (
    <Flex direction="column" gap="3" className="matcher-advanced">
      <Flex direction="column" gap="1">
        <Text size="2" weight="medium">
          端口
        </Text>
        <TextField.Root
          size="1"
          aria-label="端口"
          placeholder="80, 443-8080, 3000"
          value={port.text}
          disabled={readOnly}
          onChange={(e) => port.setText(e.target.value)}
          onBlur={port.commit}
          onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()}
        />
        <Text size="1" color="gray">
          支持单端口、范围和列表。
        </Text>
        {port.error && (
          <Text size="1" color="red" role="alert">
            {port.error}
          </Text>
        )}
      </Flex>
      <Flex direction="column" gap="1">
        <Text size="2" weight="medium">
          方法
        </Text>
        <MethodButtons match={match} readOnly={readOnly} putMatch={putMatch} />
      </Flex>
      <Flex direction="column" gap="1">
        <Text size="2" weight="medium">
          Query
        </Text>
        <EntryTable
          kind="query"
          entries={match.query ?? {}}
          readOnly={readOnly}
          onChange={(query) => {
            const next = { ...match };
            if (query) next.query = query;
            else delete next.query;
            putMatch(next);
          }}
        />
      </Flex>
      <Flex direction="column" gap="1">
        <Text size="2" weight="medium">
          Headers
        </Text>
        <EntryTable
          kind="headers"
          entries={match.headers ?? {}}
          readOnly={readOnly}
          onChange={(headers) => {
            const next = { ...match };
            if (headers) next.headers = headers;
            else delete next.headers;
            putMatch(next);
          }}
        />
      </Flex>
    </Flex>
  );
}
