// Test helpers for the row actions' component tests: a table row as it wraps
// itself in the session menu, with the colour and note cells, rendered in the
// theme; and the command results the tests answer with.
import { render } from "@testing-library/react";
import { Theme } from "@radix-ui/themes";
import type { ReactNode } from "react";

import type { Result } from "../../platform/bindings";
import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { ColorCell } from "./ColorCell";
import { NotesCell } from "./NotesCell";
import { SessionContextMenu } from "./SessionContextMenu";

export const ok: Result<null, string> = { status: "ok", data: null };
export const failed = (error: string): Result<null, string> => ({ status: "error", error });

export function inTheme(node: ReactNode) {
  return render(<Theme>{node}</Theme>);
}

// A row of the table as it wraps itself in the menu: the store's copy, kept current.
export function TableRow({ id }: { id: string }) {
  const session = useSessionStore((state) => state.sessions.find((r) => r.id === id));
  if (!session) return null;
  return (
    <SessionContextMenu session={session}>
      <div role="row" data-testid={`row-${id}`}>
        <div role="gridcell">{session.method}</div>
        <div role="gridcell">
          {"  "}
          <span>/path</span>
          {"\n  ?q=1 "}
        </div>
        <div role="gridcell">
          <ColorCell session={session} />
        </div>
        <div role="gridcell">
          <NotesCell session={session} />
        </div>
      </div>
    </SessionContextMenu>
  );
}

export function storedRow(id: string): SessionRow | undefined {
  return useSessionStore.getState().sessions.find((r) => r.id === id);
}
