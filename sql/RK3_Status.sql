-- Status table of the RK units: one row per unit, keyed by id (not a
-- declared key: the receiving server looks the row up before inserting).
-- The receiving server writes every column; typeRK and Versao stay NULL
-- until a unit's second keep-alive datagram.
IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'RK3_Status')
CREATE TABLE RK3_Status (
    [id] [int] NULL,
    [ip] [varchar](50) NULL,
    [Atualizado] [datetime] NULL,
    [Bateria] [varchar](20) NULL,
    [Fonte] [varchar](20) NULL,
    [typeRK] [varchar](5) NULL,
    [Versao] [varchar](10) NULL,
    [DadoAtualizado] [datetime] NULL,
    [EventoAtualizado] [datetime] NULL
)
