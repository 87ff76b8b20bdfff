// A table of key/value rows (query, headers, form fields): a check box per row
// and one in the head for all, "添加行", and the last row kept.
import { Button, Checkbox, Flex, IconButton, Select, Text } from "@radix-ui/themes";
import { Cross2Icon, PlusIcon } from "@radix-ui/react-icons";
import { useRef } from "react";
import type { KeyboardEvent } from "react";

import { emptyRow } from "./composerModel";
import type { KeyValueRow } from "./composerModel";

interface KeyValueTableProps {
  rows: KeyValueRow[];
  onChange: (rows: KeyValueRow[]) => void;
  label: string;
  // Form-data tables give each row a type, Text or File.
  withTypes?: boolean;
  keyPlaceholder?: string;
  onPickFile?: (row: KeyValueRow) => void;
  // Offered names for a typed key, and values for a row's name.
  nameSuggestions?: (text: string) => string[];
  valueSuggestions?: (name: string, text: string) => string[];
}

export function KeyValueTable({
  rows,
  onChange,
  label,
  withTypes,
  keyPlaceholder = "Key",
  onPickFile,
  nameSuggestions,
  valueSuggestions,
}: KeyValueTableProps) {
  const table = useRef<HTMLTableElement>(null);
  const on = rows.filter((row) => row.enabled).length;
  const all = rows.length > 0 && on === rows.length;
  const update = (id: string, change: Partial<KeyValueRow>) =>
    onChange(rows.map((row) => (row.id === id ? { ...row, ...change } : row)));
  const add = () => {
    const row = emptyRow(withTypes ? { type: "text" } : {});
    onChange([...rows, row]);
    // The new row's key takes the typing.
    requestAnimationFrame(() =>
      table.current?.querySelector<HTMLInputElement>(`[data-row="${row.id}"] input[data-cell="key"]`)?.focus(),
    );
  };
  const stopOnEscape = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      event.currentTarget.blur();
    }
  };
  return (
    <div className="kv-table-wrap">
      <table className="kv-table" ref={table} aria-label={label}>
        <thead>
          <tr>
            <th className="kv-check">
              <Checkbox
                aria-label="全部启用"
                checked={all ? true : on > 0 ? "indeterminate" : false}
                onCheckedChange={() => onChange(rows.map((row) => ({ ...row, enabled: !all })))}
              />
            </th>
            <th>Key</th>
            {withTypes && <th className="kv-type">Type</th>}
            <th>Value</th>
            <th>Description</th>
            <th className="kv-remove" />
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => (
            <tr key={row.id} data-row={row.id}>
              <td className="kv-check">
                <Checkbox
                  aria-label="启用"
                  checked={row.enabled}
                  onCheckedChange={(checked) => update(row.id, { enabled: checked === true })}
                />
              </td>
              <td>
                <input
                  className="kv-input"
                  data-cell="key"
                  aria-label={`${label} key`}
                  placeholder={keyPlaceholder}
                  value={row.key}
                  onKeyDown={stopOnEscape}
                  list={nameSuggestions ? `${row.id}-names` : undefined}
                  onChange={(event) => {
                    const key = event.target.value;
                    update(row.id, { key });
                    // A name picked from the list moves on to the value.
                    const typed = (event.nativeEvent as InputEvent).inputType;
                    if (
                      nameSuggestions &&
                      typed !== "insertText" &&
                      typed !== "deleteContentBackward" &&
                      nameSuggestions(key).includes(key)
                    ) {
                      const value = event.target
                        .closest("tr")
                        ?.querySelector<HTMLInputElement>('input[data-cell="value"]');
                      requestAnimationFrame(() => value?.focus());
                    }
                  }}
                />
                {nameSuggestions && (
                  <datalist id={`${row.id}-names`}>
                    {nameSuggestions(row.key).map((name) => (
                      <option key={name} value={name} />
                    ))}
                  </datalist>
                )}
              </td>
              {withTypes && (
                <td className="kv-type">
                  <Select.Root
                    size="1"
                    value={row.type ?? "text"}
                    onValueChange={(type) =>
                      update(
                        row.id,
                        type === "file"
                          ? { type: "file", value: "", fileName: undefined }
                          : { type: "text", fileName: undefined },
                      )
                    }
                  >
                    <Select.Trigger variant="ghost" aria-label="Type" />
                    <Select.Content>
                      <Select.Item value="text">Text</Select.Item>
                      <Select.Item value="file">File</Select.Item>
                    </Select.Content>
                  </Select.Root>
                </td>
              )}
              <td>
                {withTypes && row.type === "file" ? (
                  <Flex gap="1" align="center">
                    {row.fileName ? (
                      <>
                        <Text size="1">{row.fileName}</Text>
                        <Button
                          size="1"
                          variant="ghost"
                          onClick={() => update(row.id, { fileName: undefined, value: "" })}
                        >
                          Remove
                        </Button>
                      </>
                    ) : (
                      <Button size="1" variant="soft" onClick={() => onPickFile?.(row)}>
                        选择文件
                      </Button>
                    )}
                  </Flex>
                ) : (
                  <input
                    className="kv-input"
                    data-cell="value"
                    aria-label={`${label} value`}
                    placeholder="Value"
                    value={row.value}
                    onKeyDown={stopOnEscape}
                    list={valueSuggestions ? `${row.id}-values` : undefined}
                    onChange={(event) => update(row.id, { value: event.target.value })}
                  />
                )}
                {valueSuggestions && !(withTypes && row.type === "file") && (
                  <datalist id={`${row.id}-values`}>
                    {valueSuggestions(row.key, row.value).map((value) => (
                      <option key={value} value={value} />
                    ))}
                  </datalist>
                )}
              </td>
              <td>
                <input
                  className="kv-input"
                  data-cell="description"
                  aria-label={`${label} description`}
                  placeholder="Description"
                  value={row.description}
                  onKeyDown={stopOnEscape}
                  onChange={(event) => update(row.id, { description: event.target.value })}
                />
              </td>
              <td className="kv-remove">
                <IconButton
                  size="1"
                  variant="ghost"
                  color="gray"
                  aria-label="删除行"
                  disabled={rows.length <= 1}
                  onClick={() => onChange(rows.filter((other) => other.id !== row.id))}
                >
                  <Cross2Icon />
                </IconButton>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <Button size="1" variant="ghost" mt="2" onClick={add}>
        <PlusIcon /> 添加行
      </Button>
    </div>
  );
}
