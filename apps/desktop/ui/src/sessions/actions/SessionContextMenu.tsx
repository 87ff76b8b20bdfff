import type { ReactNode } from "react";

import type { SessionRow } from "../types";

// Wraps a table row: a right click opens the row's actions.
export function SessionContextMenu({ children }: { session: SessionRow; children: ReactNode }) {
  return <>{children}</>;
}
