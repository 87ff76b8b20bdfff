// The code editor as a plain text field for large inputs: it draws only the
// lines in sight, where a <textarea> lays out its whole text at every
// keystroke. Loaded on demand from the program's own /min/vs/ files.
import Editor, { loader } from "@monaco-editor/react";
import type { editor } from "monaco-editor";
import { useEffect, useMemo, useRef } from "react";

import { usePreferences } from "../models/preferences/PreferencesProvider";
import { applyTextEdits } from "./jsonFormat";
import type { TextEdit } from "./jsonFormat";

loader.config({ paths: { vs: "/min/vs" } });

export interface TextInputProps {
  // The text the field starts with; a later revision puts its text in.
  start: { text: string; revision: number };
  label: string;
  // The field's text, and the edits that made it from the one reported
  // before (null for a text put in whole).
  onChange: (text: string, edits: TextEdit[] | null) => void;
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
  // Would read the word at the cursor, out of the whole line, at every keystroke.
  suggestOnTriggerCharacters: false,
  wordBasedSuggestions: "off",
  occurrencesHighlight: "off",
  selectionHighlight: false,
  matchBrackets: "never",
  overviewRulerLanes: 0,
  unicodeHighlight: { ambiguousCharacters: false, invisibleCharacters: false },
  // A pasted document is often one line of megabytes. Chromium's EditContext
  // is handed the whole line at every keystroke, where the hidden <textarea>
  // holds a few hundred characters around the cursor; the bracket colours
  // are gathered over the lines in sight, that is the whole line (the
  // model's own option, set at mount, is the one that counts); and the line
  // is drawn and measured again at each keystroke, as far as it is drawn
  // (some 2,000 characters are ten screens across; the view beside it shows
  // the whole document).
  editContext: false,
  stopRenderingLineAfter: 2000,
  bracketPairColorization: { enabled: false },
  guides: { bracketPairs: false, bracketPairsHorizontal: false, highlightActiveBracketPair: false },
};

export default function MonacoTextInput({ start, label, onChange }: TextInputProps) {
  const { resolvedTheme } = usePreferences();
  const editorRef = useRef<editor.IStandaloneCodeEditor | null>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const first = useRef(start);
  // A new options object makes the editor apply them again: on every keystroke, were it made per render.
  const options = useMemo(() => ({ ...OPTIONS, ariaLabel: label }), [label]);

  useEffect(() => {
    const current = editorRef.current;
    if (current && start.revision !== first.current.revision && current.getValue() !== start.text)
      current.setValue(start.text);
  }, [start]);

  return (
    <Editor
      defaultValue={first.current.text}
      language="plaintext"
      theme={resolvedTheme === "dark" ? "vs-dark" : "light"}
      loading={<div className="body-state">加载中...</div>}
      options={options}
      onMount={(instance) => {
        editorRef.current = instance;
        instance.getDomNode()?.setAttribute("data-testid", "code-input");
        instance.getModel()?.updateOptions({
          bracketColorizationOptions: { enabled: false, independentColorPoolPerBracketType: false },
        });
        // The text is followed by its edits, as the editor reports them:
        // reading it back whole would cost the document at every keystroke.
        let text = instance.getValue();
        if (text !== first.current.text) onChangeRef.current(text, null);
        instance.onDidChangeModelContent((event) => {
          if (event.isFlush) {
            text = instance.getValue();
            onChangeRef.current(text, null);
            return;
          }
          // In the order given, each at an offset into what the ones before it left.
          const edits = event.changes.map((change) => ({
            at: change.rangeOffset,
            removed: change.rangeLength,
            text: change.text,
          }));
          text = applyTextEdits(text, edits);
          onChangeRef.current(text, edits);
        });
        instance.focus();
      }}
    />
  );
}
