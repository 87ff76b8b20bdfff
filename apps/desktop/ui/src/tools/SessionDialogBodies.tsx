import "./tools.css";

import { CodeSnippetTool } from "./CodeSnippetTool";
import { ToolToasterContext } from "./feedback";
import { QrCodeTool } from "./QrCodeTool";
import { SESSION_QR_TOASTER, SESSION_SNIPPET_TOASTER, useSessionDialogStore } from "./sessionDialogs";

export function SessionSnippetBody({ curl, language }: { curl: string; language: string }) {
  const remember = useSessionDialogStore((state) => state.rememberSnippetLanguage);
  return (
    <ToolToasterContext.Provider value={SESSION_SNIPPET_TOASTER}>
      <CodeSnippetTool
        initial={{ curl, language }}
        onChange={(payload) => {
          if (payload.language) remember(payload.language);
        }}
      />
    </ToolToasterContext.Provider>
  );
}

export function SessionQrBody({ url }: { url: string }) {
  return (
    <ToolToasterContext.Provider value={SESSION_QR_TOASTER}>
      <QrCodeTool initial={{ url }} onChange={() => {}} />
    </ToolToasterContext.Provider>
  );
}
