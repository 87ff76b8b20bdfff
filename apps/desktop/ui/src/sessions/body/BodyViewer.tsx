import type { SessionRow } from "../types";

// One side's body of a session: loaded on demand, decoded, shown in the view
// its type calls for.
export function BodyViewer(_props: { session: SessionRow; side: "request" | "response" }) {
  return null;
}
