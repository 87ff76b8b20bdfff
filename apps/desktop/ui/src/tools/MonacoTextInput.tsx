// The code editor as a plain text field for large inputs: it draws only the
// lines in sight, where a <textarea> lays out its whole text at every
// keystroke. Loaded on demand from the program's own /min/vs/ files.
import Editor, { loader } from "@monaco-editor/react";
import type { editor } from "monaco-editor";
import { useEffect, useMemo, useRef } from "react";

import { usePreferences } from "../models/preferences/PreferencesProvider";

loader.config({ paths: { vs: "/min/vs" } });

export interface TextInputProps {
  // The text the field starts with; `replacement` puts another one in.
  initial: string;
  replacement: { text: string; revision: number };
  label: string;
  onChange: (text: string) => void;
}

const OPTIONS: editor.IStandaloneEditorConstructionOptions = {
  fontSize: 13,
  fontFamily: "'JetBrains Mono', 'Fira Code', 'Cascadia Code', Menlo, monospace",
  lineNumbers: "on",
  wordWrap: "off",
  folding: false,
  minimap: { enabled: false },
  scrollBeyondLastLine: false,
  automaticLayout: true,
  renderLineHighlight: "none",
  quickSuggestions: false,
  wordBasedSuggestions: "off",
  occurrencesHighlight: "off",
  selectionHighlight: false,
  matchBrackets: "never",
  overviewRulerLanes: 0,
  unicodeHighlight: { ambiguousCharacters: false, invisibleCharacters: false },
};

export default function MonacoTextInput({ initial, replacement, label, onChange }: TextInputProps) {
  const { resolvedTheme } = usePreferences();
  const editorRef = useRef<editor.IStandaloneCodeEditor | null>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const first = useRef(initial);
  // A new options object makes the editor apply them again: on every keystroke, were it made per render.
  const options = useMemo(() => ({ ...OPTIONS, ariaLabel: label }), [label]);

  useEffect(() => {
    const current = editorRef.current;
    if (current && replacement.revision > 0 && current.getValue() !== replacement.text)
      current.setValue(replacement.text);
  }, [replacement]);

  return (
    <Editor
      defaultValue={first.current}
      language="plaintext"
      theme={resolvedTheme === "dark" ? "vs-dark" : "light"}
      loading={<div className="body-state">加载中...</div>}
      options={options}
      onMount={(instance) => {
        editorRef.current = instance;
        instance.getDomNode()?.setAttribute("data-testid", "code-input");
        instance.onDidChangeModelContent(() => onChangeRef.current(instance.getValue()));
        instance.focus();
      }}
    />
  );
}
