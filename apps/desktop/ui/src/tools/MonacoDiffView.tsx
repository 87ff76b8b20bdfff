// The code editor's side-by-side diff, both sides editable. The editor comes
// from the program's own /min/vs/ files, as for the body viewer.
import { DiffEditor, loader } from "@monaco-editor/react";
import type { editor } from "monaco-editor";
import { useEffect, useRef } from "react";

import { usePreferences } from "../models/preferences/PreferencesProvider";
import type { DiffSides } from "./diff";

loader.config({ paths: { vs: "/min/vs" } });

export interface DiffViewProps {
  // The sides the editor starts with; later ones replace its texts.
  sides: DiffSides;
  // Bumped by the host each time `sides` is to replace the editor's texts.
  revision: number;
  language: string;
  onEdit: (sides: DiffSides) => void;
}

const OPTIONS: editor.IDiffEditorConstructionOptions = {
  renderSideBySide: true,
  originalEditable: true,
  readOnly: false,
  lineNumbers: "on",
  wordWrap: "on",
  diffWordWrap: "on",
  fontSize: 14,
  minimap: { enabled: false },
  scrollBeyondLastLine: false,
  automaticLayout: true,
  renderOverviewRuler: false,
  useInlineViewWhenSpaceIsLimited: false,
  unicodeHighlight: { ambiguousCharacters: false, invisibleCharacters: false },
};

export default function MonacoDiffView({ sides, revision, language, onEdit }: DiffViewProps) {
  const { resolvedTheme } = usePreferences();
  const editorRef = useRef<editor.IStandaloneDiffEditor | null>(null);
  const onEditRef = useRef(onEdit);
  onEditRef.current = onEdit;
  // The editor owns its texts; the first ones go in as its initial models.
  const initial = useRef(sides);
  // The editor component would dispose the models before the editor, which
  // the editor reports as an error; they go once the editor has gone.
  const models = useRef<editor.IDiffEditorModel | null>(null);
  useEffect(
    () => () => {
      const owned = models.current;
      queueMicrotask(() => {
        owned?.original.dispose();
        owned?.modified.dispose();
      });
    },
    [],
  );

  useEffect(() => {
    const diff = editorRef.current;
    if (!diff || revision === 0) return;
    const model = diff.getModel();
    if (!model) return;
    if (model.original.getValue() !== sides.original) model.original.setValue(sides.original);
    if (model.modified.getValue() !== sides.modified) model.modified.setValue(sides.modified);
  }, [revision, sides]);

  return (
    <DiffEditor
      original={initial.current.original}
      modified={initial.current.modified}
      language={language}
      theme={resolvedTheme === "dark" ? "vs-dark" : "light"}
      loading={<div className="body-state">加载中...</div>}
      options={OPTIONS}
      keepCurrentOriginalModel
      keepCurrentModifiedModel
      onMount={(diff) => {
        editorRef.current = diff;
        const model = diff.getModel();
        models.current = model;
        if (!model) return;
        const report = () =>
          onEditRef.current({ original: model.original.getValue(), modified: model.modified.getValue() });
        model.original.onDidChangeContent(report);
        model.modified.onDidChangeContent(report);
      }}
    />
  );
}
