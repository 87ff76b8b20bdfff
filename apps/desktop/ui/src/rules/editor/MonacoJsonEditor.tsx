// The code editor as an editable JSON field; its text is handed over when it
// loses focus. Loaded on demand from the program's own /min/vs/ files.
import Editor, { loader } from "@monaco-editor/react";
import type { editor } from "monaco-editor";
import { useEffect, useRef } from "react";

import { usePreferences } from "../../models/preferences/PreferencesProvider";

export interface JsonContentEditorProps {
  value: string;
  onCommit: (value: string) => void;
  readOnly?: boolean;
  label: string;
}

loader.config({ paths: { vs: "/min/vs" } });

export default function MonacoJsonEditor({ value, onCommit, readOnly = false, label }: JsonContentEditorProps) {
  const { resolvedTheme } = usePreferences();
  const editorRef = useRef<editor.IStandaloneCodeEditor | null>(null);
  const commitRef = useRef(onCommit);
  commitRef.current = onCommit;
  const valueRef = useRef(value);
  valueRef.current = value;

  useEffect(() => {
    const current = editorRef.current;
    if (current && current.getValue() !== value && !current.hasTextFocus()) current.setValue(value);
  }, [value]);

  return (
    <Editor
      defaultValue={value}
      language="json"
      theme={resolvedTheme === "dark" ? "vs-dark" : "light"}
      loading={<div className="body-state">加载中...</div>}
      onMount={(instance) => {
        editorRef.current = instance;
        instance.getDomNode()?.setAttribute("aria-label", label);
        instance.onDidBlurEditorText(() => {
          const text = instance.getValue();
          if (text !== valueRef.current) commitRef.current(text);
        });
      }}
      options={{
        readOnly,
        domReadOnly: readOnly,
        fontSize: 13,
        lineNumbers: "on",
        minimap: { enabled: false },
        scrollBeyondLastLine: false,
        automaticLayout: true,
        tabSize: 2,
        wordWrap: "on",
        overviewRulerLanes: 0,
        unicodeHighlight: { ambiguousCharacters: false, invisibleCharacters: false },
      }}
    />
  );
}
