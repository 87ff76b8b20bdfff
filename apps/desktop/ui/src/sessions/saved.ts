// Whether a loaded session is one the user kept: marked saved, or with a note
// or a colour that is not blank.
export interface SavedMarks {
  is_important?: boolean | null;
  note?: string | null;
  colors?: string | null;
}

export function isSessionSaved(session: SavedMarks): boolean {
  if (session.is_important === true) return true;
  if (typeof session.note === "string" && session.note.trim() !== "") return true;
  return typeof session.colors === "string" && session.colors.trim() !== "";
}
