// The parts of the composer's request, one tab each: the query rows, a note on
// authorization, the header rows and the body; and the two file choosers the
// body's editor opens.
import { Tabs, Text } from "@radix-ui/themes";
import { useRef, useState } from "react";
import type { Dispatch, SetStateAction } from "react";

import { base64Of } from "../models/resend";
import {
  BINARY_UNSUPPORTED,
  BODY_TYPES,
  headerNameSuggestions,
  headerValueSuggestions,
  urlWithRows,
} from "./composerModel";
import type { ComposerState, KeyValueRow } from "./composerModel";
import type { Notify } from "./composerNotify";
import { BodyEditor } from "./BodyEditor";
import { KeyValueTable } from "./KeyValueTable";

export interface RequestPartsProps {
  state: ComposerState;
  setState: Dispatch<SetStateAction<ComposerState>>;
  notify: Notify;
}

export function RequestParts({ state, setState, notify }: RequestPartsProps) {
  const [tab, setTab] = useState("params");
  const binaryInput = useRef<HTMLInputElement>(null);
  const formFileInput = useRef<HTMLInputElement>(null);
  const formFileRow = useRef<string | null>(null);

  const patch = (change: Partial<ComposerState>) => setState((current) => ({ ...current, ...change }));
  const setQueryRows = (queryRows: KeyValueRow[]) =>
    setState((current) => ({ ...current, queryRows, url: urlWithRows(current.url, queryRows) }));

  const enabledHeaders = state.headerRows.filter((row) => row.enabled && row.key !== "").length;
  const bodyLabel = BODY_TYPES.find((type) => type.value === state.bodyType)?.label ?? "";

  return (
    <>
      <Tabs.Root value={tab} onValueChange={setTab} className="composer-tabs">
        <Tabs.List size="1">
          <Tabs.Trigger value="params">Params</Tabs.Trigger>
          <Tabs.Trigger value="authorization">Authorization</Tabs.Trigger>
          <Tabs.Trigger value="headers">Headers{enabledHeaders > 0 ? ` (${enabledHeaders})` : ""}</Tabs.Trigger>
          <Tabs.Trigger value="body">Body{state.bodyType !== "none" ? ` (${bodyLabel})` : ""}</Tabs.Trigger>
        </Tabs.List>
        <div className="composer-tab-body">
          <Tabs.Content value="params">
            <KeyValueTable label="Query" rows={state.queryRows} onChange={setQueryRows} />
          </Tabs.Content>
          <Tabs.Content value="authorization">
            <Text size="2" color="gray">
              Authorization configuration (e.g., Bearer Token, API Key) - Add via Headers
            </Text>
          </Tabs.Content>
          <Tabs.Content value="headers">
            <KeyValueTable
              label="Headers"
              keyPlaceholder="Header name..."
              rows={state.headerRows}
              onChange={(headerRows) => patch({ headerRows })}
              nameSuggestions={headerNameSuggestions}
              valueSuggestions={headerValueSuggestions}
            />
          </Tabs.Content>
          <Tabs.Content value="body">
            <BodyEditor
              state={state}
              patch={patch}
              notify={notify}
              onPickBinary={() => binaryInput.current?.click()}
              onPickFormFile={(row) => {
                formFileRow.current = row.id;
                formFileInput.current?.click();
              }}
            />
          </Tabs.Content>
        </div>
      </Tabs.Root>
      <input
        ref={binaryInput}
        type="file"
        hidden
        onChange={(event) => {
          const file = event.target.files?.[0];
          event.target.value = "";
          if (!file) return;
          // The bytes are read once, here: the send carries them as they are.
          void file.arrayBuffer().then(
            (buffer) => {
              const base64 = base64Of(new Uint8Array(buffer));
              patch({ binaryFile: { name: file.name, size: file.size, type: file.type, base64 } });
              notify("success", `文件已选择: ${file.name}`);
            },
            () => notify("error", BINARY_UNSUPPORTED),
          );
        }}
      />
      <input
        ref={formFileInput}
        type="file"
        hidden
        onChange={(event) => {
          const file = event.target.files?.[0];
          event.target.value = "";
          const id = formFileRow.current;
          if (!file || !id) return;
          setState((current) => ({
            ...current,
            formRows: current.formRows.map((row) => (row.id === id ? { ...row, fileName: file.name } : row)),
          }));
        }}
      />
    </>
  );
}
