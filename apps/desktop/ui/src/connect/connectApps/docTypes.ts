// The shape of an instructions page: its sections of checks, steps, texts
// to copy, notes and the launcher's raw message.
export type DocTone = "blue" | "green" | "amber" | "gray";
export type DocPlatform = "windows" | "macos" | "linux";

export interface DocStep {
  title: string;
  description?: string;
  bullets?: string[];
  qrValue?: string;
  qrLabel?: string;
}

export interface DocCopyItem {
  id: string;
  label: string;
  value: string;
  description?: string;
  display?: "terminal" | "code";
  qrValue?: string;
  qrLabel?: string;
}

export type DocSection =
  | { kind: "checklist"; title: string; tone: DocTone; items: string[] }
  | { kind: "steps"; title: string; tone: DocTone; items: DocStep[] }
  | { kind: "copy"; title: string; tone: DocTone; description?: string; items: DocCopyItem[] }
  | { kind: "note"; title: string; tone: DocTone; description?: string; items: string[] }
  | { kind: "raw"; title: string; tone: DocTone; text: string; copyable: boolean };

export interface ConnectDoc {
  title: string;
  summary: string;
  categoryLabel: string;
  chip: string;
  sections: DocSection[];
}
