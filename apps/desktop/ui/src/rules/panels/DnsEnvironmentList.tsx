// The DNS panel's list of environments: each with its count of mappings, the
// mark or button of the current one, and its menu (copy, rename in place,
// delete after a confirmation; the last one stays), and the button that adds
// one. Every change is saved at once.
import { AlertDialog, Badge, Button, Card, DropdownMenu, Flex, IconButton, Text, TextField } from "@radix-ui/themes";
import { DotsHorizontalIcon, PlusIcon } from "@radix-ui/react-icons";
import { useRef, useState } from "react";

import type { NormalizedDnsConfigs } from "../dnsConfigs";
import { notify } from "../rulesStore";
import { copyEnvironmentName, nextEnvironmentName, removeEnvironment, renameKey } from "./panelModel";
import { ConfirmActions } from "../../ui/ConfirmActions";
import { ownsEscape } from "../../ui/DialogFrame";

export function DnsEnvironmentList({
  configs,
  current,
  onSelect,
  save,
}: {
  configs: NormalizedDnsConfigs;
  current: string;
  onSelect: (name: string | null) => void;
  save: (next: NormalizedDnsConfigs, success: string) => Promise<boolean>;
}) {
  const [renaming, setRenaming] = useState<{ name: string; text: string } | null>(null);
  const [pendingDelete, setPendingDelete] = useState<string | null>(null);
  // Set when "重命名" closes the menu: the focus goes to the name field, not
  // back to the menu's button.
  const toNameField = useRef(false);
  const names = Object.keys(configs.environments);

  const addEnvironment = async () => {
    const name = nextEnvironmentName(configs);
    if (
      await save(
        { ...configs, environments: { ...configs.environments, [name]: { hosts: {} } } },
        `已创建环境 "${name}"`,
      )
    )
      onSelect(name);
  };
  const copyEnvironment = async (name: string) => {
    const copy = copyEnvironmentName(configs, name);
    const source = configs.environments[name]?.hosts ?? {};
    const next = { ...configs, environments: { ...configs.environments, [copy]: { hosts: structuredClone(source) } } };
    if (await save(next, `已复制环境 "${name}" 为 "${copy}"`)) onSelect(copy);
  };
  const commitRename = async () => {
    if (!renaming) return;
    const to = renaming.text.trim();
    const from = renaming.name;
    setRenaming(null);
    if (to === "" || to === from) return;
    if (to in configs.environments) {
      notify.error("环境名称已存在");
      return;
    }
    const next = {
      ...configs,
      environments: renameKey(configs.environments, from, to),
      defaultEnvironment: configs.defaultEnvironment === from ? to : configs.defaultEnvironment,
    };
    if ((await save(next, `环境已重命名为 "${to}"`)) && current === from) onSelect(to);
  };
  const askDelete = (name: string) => {
    if (names.length <= 1) {
      notify.error("无法删除", "至少需要保留一个环境");
      return;
    }
    setPendingDelete(name);
  };
  const confirmDelete = async () => {
    const name = pendingDelete;
    setPendingDelete(null);
    if (name === null) return;
    if ((await save(removeEnvironment(configs, name), `已删除环境 "${name}"`)) && current === name) onSelect(null);
  };

  return (
    <Card style={{ width: 260, flex: "none" }}>
      <Flex justify="between" align="center" mb="2">
        <Text size="2" weight="medium">{`环境配置 (${names.length})`}</Text>
        <Button size="1" variant="soft" onClick={() => void addEnvironment()}>
          <PlusIcon />
          添加环境
        </Button>
      </Flex>
      <Flex direction="column" gap="1">
        {names.map((name) => {
          const isDefault = name === configs.defaultEnvironment;
          return (
            <Flex
              key={name}
              align="center"
              gap="2"
              className={name === current ? "dns-env selected" : "dns-env"}
              data-testid="dns-env"
              onClick={() => onSelect(name)}
            >
              <Flex direction="column" style={{ flex: 1, minWidth: 0 }}>
                {renaming?.name === name ? (
                  <TextField.Root
                    size="1"
                    autoFocus
                    aria-label="环境名称"
                    {...ownsEscape(true)}
                    value={renaming.text}
                    onChange={(e) => setRenaming({ name, text: e.target.value })}
                    onBlur={() => void commitRename()}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") void commitRename();
                      if (e.key === "Escape") setRenaming(null);
                    }}
                  />
                ) : (
                  <Text size="2" truncate>
                    {name}
                  </Text>
                )}
                <Text
                  size="1"
                  color="gray"
                >{`${Object.keys(configs.environments[name]?.hosts ?? {}).length} 条映射`}</Text>
              </Flex>
              {isDefault ? (
                <Badge size="1">当前环境</Badge>
              ) : (
                <Button
                  size="1"
                  variant="ghost"
                  className="dns-env-make-default"
                  onClick={(e) => {
                    e.stopPropagation();
                    void save({ ...configs, defaultEnvironment: name }, `已将 "${name}" 设为当前环境`);
                  }}
                >
                  设为当前
                </Button>
              )}
              <DropdownMenu.Root>
                <DropdownMenu.Trigger onClick={(e) => e.stopPropagation()}>
                  <IconButton size="1" variant="ghost" color="gray" aria-label={`${name} 操作`}>
                    <DotsHorizontalIcon />
                  </IconButton>
                </DropdownMenu.Trigger>
                <DropdownMenu.Content
                  onCloseAutoFocus={(event) => {
                    if (!toNameField.current) return;
                    toNameField.current = false;
                    event.preventDefault();
                    document.querySelector<HTMLInputElement>('input[aria-label="环境名称"]')?.focus();
                  }}
                >
                  <DropdownMenu.Item onSelect={() => void copyEnvironment(name)}>复制环境</DropdownMenu.Item>
                  <DropdownMenu.Item
                    onSelect={() => {
                      toNameField.current = true;
                      setRenaming({ name, text: name });
                    }}
                  >
                    重命名
                  </DropdownMenu.Item>
                  <DropdownMenu.Item color="red" onSelect={() => askDelete(name)}>
                    删除
                  </DropdownMenu.Item>
                </DropdownMenu.Content>
              </DropdownMenu.Root>
            </Flex>
          );
        })}
      </Flex>
      <AlertDialog.Root open={pendingDelete !== null} onOpenChange={(open) => !open && setPendingDelete(null)}>
        <AlertDialog.Content maxWidth="440px">
          <AlertDialog.Title>删除环境</AlertDialog.Title>
          <AlertDialog.Description size="2">{`确定要删除环境 "${pendingDelete ?? ""}" 吗？此操作将删除该环境下的所有 Host 配置，且无法撤销。`}</AlertDialog.Description>
          <ConfirmActions label="删除" onConfirm={() => void confirmDelete()} />
        </AlertDialog.Content>
      </AlertDialog.Root>
    </Card>
  );
}
