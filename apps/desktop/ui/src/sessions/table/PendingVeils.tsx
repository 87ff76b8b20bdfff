import { memo } from "react";
import type { CSSProperties } from "react";

// A pending row's cells pulse (all but its status): a veil in the row's own
// background colour fades in and out over them. The veils of all the
// rendered rows are one layer above the rows, and that layer's opacity is
// the only thing animated (table.css): the compositor draws every step, so
// a step restyles and repaints nothing, and the texts underneath are drawn
// as always (no transparent layer of their own). One layer keeps every
// pending row in the same phase, and keeps the rows to one layer whatever
// their number.

// One slot per rendered row, in their order: null for a row that does not
// pulse, else its background (`tone`, or the highlight colour as `color`).
export interface Veil {
  tone: string | null;
  color: string | null;
}

function sameVeils(a: readonly (Veil | null)[], b: readonly (Veil | null)[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x === y) continue;
    if (x === null || y === null || x.tone !== y.tone || x.color !== y.color) return false;
  }
  return true;
}

export const PendingVeils = memo(
  function PendingVeils({ veils }: { veils: readonly (Veil | null)[] }) {
    if (!veils.some((veil) => veil !== null)) return null;
    return (
      <div className="st-veils" aria-hidden="true" data-testid="pending-veils">
        {veils.map((veil, at) =>
          veil === null ? (
            <div key={at} className="st-veil-gap" />
          ) : (
            <div
              key={at}
              className="st-veil"
              data-tone={veil.tone ?? undefined}
              style={veil.color ? ({ "--st-veil": veil.color } as CSSProperties) : undefined}
            />
          ),
        )}
      </div>
    );
  },
  (before, after) => sameVeils(before.veils, after.veils),
);
