import type { SessionRow } from "../types";

// The "高亮" column's cell: the row's highlight colour, editable in place.
export function ColorCell(_props: { session: SessionRow }) {
  return null;
}
