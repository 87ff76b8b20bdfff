// Small fields of the editor's forms: a text field that commits when it
// loses focus, a suggestion field, a labelled row and key/value lists.
import { Button, Flex, IconButton, Text, TextField } from "@radix-ui/themes";
import { Cross2Icon, PlusIcon } from "@radix-ui/react-icons";
import { useEffect, useId, useState } from "react";
import type { ReactNode } from "react";

export function Field({ label, children, hint }: { label: string; children: ReactNode; hint?: ReactNode }) {
  return (
    <Flex direction="column" gap="1" className="editor-field">
      <Text size="1" weight="medium" color="gray">
        {label}
      </Text>
      {children}
      {hint !== undefined && hint !== null && (
        <Text size="1" color="gray">
          {hint}
        </Text>
      )}
    </Flex>
  );
}

interface CommitProps {
  value: string;
  onCommit: (value: string) => void;
  label: string;
  placeholder?: string;
  disabled?: boolean;
  type?: "text" | "password" | "number";
  suggestions?: readonly string[];
  width?: string;
}

// Keeps its own text while typed; hands it over on blur or Enter.
export function CommitField({ value, onCommit, label, placeholder, disabled, type = "text", suggestions, width }: CommitProps) {
  const [text, setText] = useState(value);
  const listId = useId();
  useEffect(() => setText(value), [value]);
  return (
    <>
      <TextField.Root
        size="1"
        aria-label={label}
        value={text}
        type={type}
        placeholder={placeholder}
        disabled={disabled}
        style={width ? { width } : undefined}
        list={suggestions ? listId : undefined}
        onChange={(event) => setText(event.target.value)}
        onBlur={() => text !== value && onCommit(text)}
        onKeyDown={(event) => {
          if (event.key === "Enter") (event.target as HTMLInputElement).blur();
        }}
      />
      {suggestions && (
        <datalist id={listId}>
          {suggestions.slice(0, 20).map((item) => (
            <option key={item} value={item} />
          ))}
        </datalist>
      )}
    </>
  );
}

export interface Pair {
  key: string;
  value: string;
}

interface PairListProps {
  pairs: readonly Pair[];
  onChange: (pairs: Pair[]) => void;
  keyLabel: string;
  valueLabel: string;
  addLabel: string;
  newKey: (index: number) => string;
  disabled?: boolean;
  keySuggestions?: readonly string[];
  valueSuggestions?: (key: string) => readonly string[] | undefined;
}

export function PairList({ pairs, onChange, keyLabel, valueLabel, addLabel, newKey, disabled, keySuggestions, valueSuggestions }: PairListProps) {
  const set = (index: number, patch: Partial<Pair>) => onChange(pairs.map((p, i) => (i === index ? { ...p, ...patch } : p)));
  return (
    <Flex direction="column" gap="1">
      {pairs.map((pair, index) => (
        <Flex key={index} gap="1" align="center">
          <CommitField value={pair.key} label={`${keyLabel} ${index + 1}`} placeholder={keyLabel} disabled={disabled} onCommit={(key) => set(index, { key })} suggestions={keySuggestions} />
          <CommitField
            value={pair.value}
            label={`${valueLabel} ${index + 1}`}
            placeholder={valueLabel}
            disabled={disabled}
            onCommit={(value) => set(index, { value })}
            suggestions={valueSuggestions?.(pair.key)}
          />
          <IconButton size="1" variant="ghost" color="red" aria-label={`删除 ${keyLabel} ${index + 1}`} disabled={disabled} onClick={() => onChange(pairs.filter((_, i) => i !== index))}>
            <Cross2Icon />
          </IconButton>
        </Flex>
      ))}
      <div>
        <Button size="1" variant="soft" disabled={disabled} onClick={() => onChange([...pairs, { key: newKey(pairs.length), value: "" }])}>
          <PlusIcon />
          {addLabel}
        </Button>
      </div>
    </Flex>
  );
}

export function StringList({ items, onChange, label, addLabel, disabled }: { items: readonly string[]; onChange: (items: string[]) => void; label: string; addLabel: string; disabled?: boolean }) {
  return (
    <Flex direction="column" gap="1">
      {items.map((item, index) => (
        <Flex key={index} gap="1" align="center">
          <CommitField value={item} label={`${label} ${index + 1}`} placeholder={label} disabled={disabled} onCommit={(value) => onChange(items.map((v, i) => (i === index ? value : v)))} />
          <IconButton size="1" variant="ghost" color="red" aria-label={`删除 ${label} ${index + 1}`} disabled={disabled} onClick={() => onChange(items.filter((_, i) => i !== index))}>
            <Cross2Icon />
          </IconButton>
        </Flex>
      ))}
      <div>
        <Button size="1" variant="soft" disabled={disabled} onClick={() => onChange([...items, ""])}>
          <PlusIcon />
          {addLabel}
        </Button>
      </div>
    </Flex>
  );
}

export function numberOr(text: string, fallback: number): number {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) ? fallback : n;
}
