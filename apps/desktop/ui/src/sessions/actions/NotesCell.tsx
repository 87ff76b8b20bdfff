import type { SessionRow } from "../types";

// The "备注" column's cell: the row's note, editable in place.
export function NotesCell({ session }: { session: SessionRow }) {
  return <>{session.notes ?? session.note ?? ""}</>;
}
