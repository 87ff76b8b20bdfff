// Small fields of the editor's forms: a text field that commits when it
// loses focus, a suggestion field, a labelled row and key/value lists.
import { Button, Flex, IconButton, Text, TextField } from "@radix-ui/themes";
import { Cross2Icon, PlusIcon } from "@radix-ui/react-icons";
import { useEffect, useState } from "react";
import type { ReactNode } from "react";

import { ownsEscape } from "../../ui/DialogFrame";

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
  width?: string;
}

// Keeps its own text while typed; hands it over on blur or Enter.
export function CommitField({ value, onCommit, label, placeholder, disabled, type = "text", width }: CommitProps) {
  const [text, setText] = useState(value);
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
        onChange={(event) => setText(event.target.value)}
        onBlur={() => text !== value && onCommit(text)}
        onKeyDown={(event) => {
          if (event.key === "Enter") (event.target as HTMLInputElement).blur();
        }}
      />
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
  keySuggestions?: SuggestionSet;
  valueSuggestions?: (key: string) => SuggestionSet | undefined;
}

export interface SuggestionSet {
  options: readonly Suggestion[];
  emptyText: string;
}

function PairField({
  value,
  label,
  placeholder,
  disabled,
  onCommit,
  suggestions,
}: {
  value: string;
  label: string;
  placeholder: string;
  disabled?: boolean;
  onCommit: (v: string) => void;
  suggestions: SuggestionSet | undefined;
}) {
  if (!suggestions)
    return (
      <CommitField value={value} label={label} placeholder={placeholder} disabled={disabled} onCommit={onCommit} />
    );
  return (
    <SuggestField
      value={value}
      label={label}
      placeholder={placeholder}
      disabled={disabled}
      onCommit={onCommit}
      options={suggestions.options}
      emptyText={suggestions.emptyText}
    />
  );
}

export function PairList({
  pairs,
  onChange,
  keyLabel,
  valueLabel,
  addLabel,
  newKey,
  disabled,
  keySuggestions,
  valueSuggestions,
}: PairListProps) {
  const set = (index: number, patch: Partial<Pair>) =>
    onChange(pairs.map((p, i) => (i === index ? { ...p, ...patch } : p)));
  return (
    <Flex direction="column" gap="1">
      {pairs.map((pair, index) => (
        <Flex key={index} gap="1" align="center">
          <PairField
            value={pair.key}
            label={`${keyLabel} ${index + 1}`}
            placeholder={keyLabel}
            disabled={disabled}
            onCommit={(key) => set(index, { key })}
            suggestions={keySuggestions}
          />
          <PairField
            value={pair.value}
            label={`${valueLabel} ${index + 1}`}
            placeholder={valueLabel}
            disabled={disabled}
            onCommit={(value) => set(index, { value })}
            suggestions={valueSuggestions?.(pair.key)}
          />
          <IconButton
            size="1"
            variant="ghost"
            color="red"
            aria-label={`删除 ${keyLabel} ${index + 1}`}
            disabled={disabled}
            onClick={() => onChange(pairs.filter((_, i) => i !== index))}
          >
            <Cross2Icon />
          </IconButton>
        </Flex>
      ))}
      <div>
        <Button
          size="1"
          variant="soft"
          disabled={disabled}
          onClick={() => onChange([...pairs, { key: newKey(pairs.length), value: "" }])}
        >
          <PlusIcon />
          {addLabel}
        </Button>
      </div>
    </Flex>
  );
}

export function StringList({
  items,
  onChange,
  label,
  addLabel,
  disabled,
}: {
  items: readonly string[];
  onChange: (items: string[]) => void;
  label: string;
  addLabel: string;
  disabled?: boolean;
}) {
  return (
    <Flex direction="column" gap="1">
      {items.map((item, index) => (
        <Flex key={index} gap="1" align="center">
          <CommitField
            value={item}
            label={`${label} ${index + 1}`}
            placeholder={label}
            disabled={disabled}
            onCommit={(value) => onChange(items.map((v, i) => (i === index ? value : v)))}
          />
          <IconButton
            size="1"
            variant="ghost"
            color="red"
            aria-label={`删除 ${label} ${index + 1}`}
            disabled={disabled}
            onClick={() => onChange(items.filter((_, i) => i !== index))}
          >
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

export interface Suggestion {
  value: string;
  label: string;
  detail?: string;
}

interface SuggestProps {
  value: string;
  onCommit: (value: string) => void;
  // A chosen suggestion; defaults to committing its value.
  onPick?: (item: Suggestion) => void;
  label: string;
  options: readonly Suggestion[];
  emptyText: string;
  placeholder?: string;
  disabled?: boolean;
  width?: string;
}

// A text field offering at most 20 of its suggestions, filtered by what is typed.
export function SuggestField({
  value,
  onCommit,
  onPick,
  label,
  options,
  emptyText,
  placeholder,
  disabled,
  width,
}: SuggestProps) {
  const [text, setText] = useState(value);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  useEffect(() => setText(value), [value]);
  const needle = text === value ? "" : text.trim().toLowerCase();
  const shown = options
    .filter(
      (o) => needle === "" || o.label.toLowerCase().includes(needle) || (o.detail ?? "").toLowerCase().includes(needle),
    )
    .slice(0, 20);
  const pick = (item: Suggestion) => {
    setOpen(false);
    setText(item.value);
    if (onPick) onPick(item);
    else if (item.value !== value) onCommit(item.value);
  };
  return (
    <div className="suggest-field" style={width ? { width } : undefined}>
      <TextField.Root
        size="1"
        aria-label={label}
        role="combobox"
        aria-expanded={open}
        {...ownsEscape(open && !disabled)}
        value={text}
        placeholder={placeholder}
        disabled={disabled}
        onFocus={() => setOpen(true)}
        onChange={(event) => {
          setText(event.target.value);
          setOpen(true);
          setActive(0);
        }}
        onBlur={() => {
          setOpen(false);
          if (text !== value) onCommit(text);
        }}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown") setActive((i) => Math.min(i + 1, shown.length - 1));
          else if (event.key === "ArrowUp") setActive((i) => Math.max(i - 1, 0));
          else if (event.key === "Enter" && open && shown[active] && needle !== "") pick(shown[active]!);
          else if (event.key === "Enter") (event.target as HTMLInputElement).blur();
          else if (event.key === "Escape") setOpen(false);
          else return;
          event.preventDefault();
        }}
      />
      {open && !disabled && (
        <ul className="suggest-menu" role="listbox" aria-label={`${label} 选项`}>
          {shown.length === 0 ? (
            <li className="suggest-empty">{emptyText}</li>
          ) : (
            shown.map((item, i) => (
              <li
                key={item.value}
                role="option"
                aria-selected={i === active}
                onMouseDown={(event) => {
                  event.preventDefault();
                  pick(item);
                }}
              >
                <span>{item.label}</span>
                {item.detail && <span className="suggest-detail">{item.detail}</span>}
              </li>
            ))
          )}
        </ul>
      )}
    </div>
  );
}
