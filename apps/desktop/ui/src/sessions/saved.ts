// Whether a loaded session is one the user kept: marked saved, or with a note
// or a colour that is not blank.
export interface SavedMarks {
  saved?: boolean | null;
  is_important?: boolean | null;
  notes?: string | null;
  note?: string | null;
  colors?: string | null;
}

function filled(text: string | null | undefined): boolean {
  return typeof text === "string" && text.trim() !== "";
}

// The interface's own fields (`saved`, `notes`) win over the backend's names
// a list row also keeps, since a change the user makes updates the former.
export function isSessionSaved(session: SavedMarks): boolean {
  const saved = typeof session.saved === "boolean" ? session.saved : session.is_important === true;
  const note = session.notes !== undefined ? session.notes : session.note;
  return saved || filled(note) || filled(session.colors);
}

export function isSessionUnsaved(session: SavedMarks): boolean {
  return !isSessionSaved(session);
}
