// The backend's refusal of one field of the working copy, shown at that field
// until the working copy changes.
import { Text } from "@radix-ui/themes";
import { createContext, useContext } from "react";

import { sameTarget } from "./model/refusals";
import type { FieldRefusal, FieldTarget } from "./model/refusals";

export const FieldRefusalContext = createContext<FieldRefusal | null>(null);

// The message for `target`, or null.
export function useFieldRefusal(target: FieldTarget | null): string | null {
  const refusal = useContext(FieldRefusalContext);
  if (!refusal || !target || !sameTarget(refusal.target, target)) return null;
  return refusal.message;
}

export function FieldMessage({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <Text size="1" color="red" role="alert">
      {text}
    </Text>
  );
}
