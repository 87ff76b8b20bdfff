// The import dialog's screen: paste a cURL command, a raw request or an
// OpenAPI JSON document, or drop / choose a file; the first request found
// opens in the composer.
import { Button, Flex, Kbd, Text, TextArea, TextField } from "@radix-ui/themes";
import { useEffect, useRef, useState } from "react";
import type { DragEvent } from "react";
import { toast } from "sonner";

import { DIALOG_TOASTERS, useDialogStore } from "../platform/dialogStore";
import { detectImportKind, importFileText, importText, unrecognisedDetail } from "./importRequest";
import type { ImportOutcome } from "./importRequest";
import "./request.css";

const options = { toasterId: DIALOG_TOASTERS.importRequest };

export default function ImportRequest() {
  // The palette opens the import with what was typed or pasted into it.
  const [text, setText] = useState(() => useDialogStore.getState().importRequestText ?? "");
  const [tip, setTip] = useState(true);
  const [over, setOver] = useState(false);
  const [busy, setBusy] = useState(false);
  const editor = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const finish = useDialogStore((state) => state.finishImport);
  const recognised = detectImportKind(text) !== null;
  const multiline = text !== "";

  useEffect(() => {
    if (multiline) editor.current?.focus();
  }, [multiline]);

  const conclude = (outcome: ImportOutcome) => {
    if (!outcome.ok) {
      toast.error(outcome.error, options);
      return;
    }
    // The composer opens in the main window's toasts' reach.
    toast.success(outcome.message);
    for (const warning of outcome.warnings) toast.warning(warning);
    const [first] = outcome.requests;
    finish({ method: first.method, url: first.url, headers: first.headers, body: first.body });
  };

  const run = async () => {
    if (busy || !recognised) return;
    setBusy(true);
    try {
      conclude(await importText(text));
    } finally {
      setBusy(false);
    }
  };

  const readFile = (file: File) => {
    file.text().then(
      (content) => conclude(importFileText(file.name, content)),
      (error: unknown) =>
        toast.error(error instanceof Error && error.message ? error.message : "文件解析失败", options),
    );
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setOver(false);
    const file = event.dataTransfer.files[0];
    if (file) readFile(file);
  };

  return (
    <Flex
      direction="column"
      gap="3"
      data-testid="import-request"
      onDragOver={(event) => {
        event.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={onDrop}
    >
      {multiline ? (
        <TextArea
          ref={editor}
          className="import-editor"
          aria-label="导入内容"
          placeholder="Paste cURL, Raw text or URL..."
          value={text}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey) {
              event.preventDefault();
              if (recognised) void run();
            }
          }}
        />
      ) : (
        <TextField.Root
          aria-label="导入内容"
          placeholder="Paste cURL, Raw text or URL..."
          value={text}
          onChange={(event) => setText(event.target.value)}
          onPaste={(event) => {
            // A paste replaces the field's text.
            event.preventDefault();
            setText(event.clipboardData.getData("text"));
          }}
        />
      )}
      {text.trim() !== "" && !recognised && (
        <Text size="1" color="red" data-testid="import-unrecognised">
          {unrecognisedDetail(text)}
        </Text>
      )}
      {tip && (
        <Flex gap="2" align="center">
          <Text size="1" color="gray">
            Tip : You can also paste cURL in the request bar to import
          </Text>
          <Button size="1" variant="ghost" onClick={() => setTip(false)}>
            Dismiss
          </Button>
        </Flex>
      )}
      {text === "" && (
        <div className={`import-drop${over ? " over" : ""}`} data-testid="import-drop">
          <Text as="p" size="2">
            Drop anywhere to import
          </Text>
          <Button size="1" variant="soft" mt="2" onClick={() => fileInput.current?.click()}>
            Or select
          </Button>
          <input
            ref={fileInput}
            type="file"
            accept=".json,.yaml,.yml"
            hidden
            onChange={(event) => {
              const file = event.target.files?.[0];
              event.target.value = "";
              if (file) readFile(file);
            }}
          />
        </div>
      )}
      <Flex justify="between" align="center">
        <Text size="1" color="gray">
          <Kbd>Enter</Kbd> to import
        </Text>
        <Button disabled={!recognised || busy} onClick={() => void run()}>
          Import
        </Button>
      </Flex>
    </Flex>
  );
}
