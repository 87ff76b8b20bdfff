// The embedded code editor, read-only by default. Loaded on demand: the
// editor's files come from /min/vs/ of the program's own files.
import Editor, { loader } from "@monaco-editor/react";

import { usePreferences } from "../../models/preferences/PreferencesProvider";

export interface CodeViewerProps {
  code: string;
  language: string;
  readOnly?: boolean;
  lineNumbers?: boolean;
}

loader.config({ paths: { vs: "/min/vs" } });

// Starts loading the editor's own files ahead of the first code view.
export function preloadEditor(): void {
  loader.init().catch((error: unknown) => console.error("加载代码编辑器失败:", error));
}

const LARGE_TEXT = 1024 * 1024;

const LANGUAGES: Record<string, string> = {
  textplain: "plaintext",
  text: "plaintext",
  http: "plaintext",
  unknown: "plaintext",
};

export default function MonacoCodeViewer({ code, language, readOnly = true, lineNumbers = true }: CodeViewerProps) {
  const { resolvedTheme } = usePreferences();
  const quickSuggestions = language === "javascript" || language === "typescript";
  // Wrapping, folding and bracket colours cost time per line of the whole
  // text; a body of megabytes opens without them.
  const large = code.length > LARGE_TEXT;
  return (
    <Editor
      value={code}
      language={LANGUAGES[language] ?? language}
      theme={resolvedTheme === "dark" ? "vs-dark" : "light"}
      loading={<div className="body-state">加载中...</div>}
      options={{
        readOnly,
        domReadOnly: readOnly,
        fontSize: 13,
        fontFamily: "'JetBrains Mono', 'Fira Code', 'Cascadia Code', Menlo, monospace",
        fontWeight: "500",
        wordWrap: large ? "off" : "on",
        lineNumbers: lineNumbers ? "on" : "off",
        folding: !large,
        bracketPairColorization: { enabled: !large },
        renderLineHighlight: "line",
        tabSize: 2,
        scrollbar: { verticalScrollbarSize: 8, horizontalScrollbarSize: 8 },
        padding: { top: 8, bottom: 8 },
        minimap: { enabled: false },
        scrollBeyondLastLine: false,
        wordBasedSuggestions: "off",
        quickSuggestions,
        unicodeHighlight: { ambiguousCharacters: false, invisibleCharacters: false },
        overviewRulerLanes: 0,
        hideCursorInOverviewRuler: true,
        overviewRulerBorder: false,
        automaticLayout: true,
      }}
    />
  );
}
